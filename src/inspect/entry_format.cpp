/*
 * Builds the text of a listing line, with long_entry joining the results of mode_string and
 * utc_time and passing both the name and the link target through escape_name.
 */
#include "inspect/entry_format.h"

#include <chrono>
#include <cstdio>

#include "formats/text.h"

namespace tovrel {

std::string escape_name(std::string_view bytes) { return escaped(bytes); }

std::string mode_string(uint32_t mode) {
  std::string s(10, '-');
  switch (mode & 0170000) {
    case 0100000: s[0] = '-'; break;
    case 0040000: s[0] = 'd'; break;
    case 0120000: s[0] = 'l'; break;
    case 0020000: s[0] = 'c'; break;
    case 0060000: s[0] = 'b'; break;
    case 0010000: s[0] = 'p'; break;
    case 0140000: s[0] = 's'; break;
    default: s[0] = '?'; break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Bit 0400 goes to s[1] and each shift moves one place to the right, so 0640 gives
    // "rw-r-----".
    if (mode & (0400u >> i)) s[1 + i] = rwx[i];
  }
  // The special bits share the place of an execute bit, so this must run after the rwx loop: 04755
  // gives the owner "rws", 04644 gives "rwS".
  const auto special = [&s](size_t at, bool set, char lower, char upper) {
    if (set) s[at] = s[at] == 'x' ? lower : upper;
  };
  special(3, mode & 04000, 's', 'S');
  special(6, mode & 02000, 's', 'S');
  special(9, mode & 01000, 't', 'T');
  return s;
}

std::string utc_time(uint32_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  // What remains after the whole days is the time of day: 90061 seconds is one day, 1 h, 1 min and
  // 1 s, so "1970-01-02 01:01:01".
  const hh_mm_ss clock(t - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string long_entry(const NewcEntry& e) {
  const uint32_t type = e.mode & 0170000;
  char numbers[80];
  // Both forms fill eight columns ("%3u, %3u" is 3 + 2 + 3), so the times line up until a number
  // outgrows its width.
  if (type == 0020000 || type == 0060000) {
    std::snprintf(numbers, sizeof numbers, "%3u %-8u %-8u %3u, %3u", e.nlink, e.uid, e.gid, e.rdev_major,
                  e.rdev_minor);
  } else {
    std::snprintf(numbers, sizeof numbers, "%3u %-8u %-8u %8u", e.nlink, e.uid, e.gid, e.size);
  }
  std::string line = mode_string(e.mode) + " " + numbers + " " + utc_time(e.mtime) + " " + escape_name(e.name);
  if (type == 0120000) line += " -> " + escape_name(e.link_target);
  return line;
}

}  // namespace tovrel
