/*
 * Turns a count of seconds, from the system clock or from SOURCE_DATE_EPOCH's text, into the
 * 32-bit stamp of an archive. Both sources end in the same clamp, so they treat times before 1970
 * and past 32 bits alike.
 */
#include "driver/build_time.h"

#include <charconv>
#include <chrono>
#include <cctype>

#include "formats/text.h"

namespace tovrel {

uint32_t clamp_archive_time(int64_t seconds) {
  // The narrowing wraps rather than saturates: 4294967296 becomes 0 and 4294967297 becomes 1.
  return seconds < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(seconds));
}

uint32_t archive_timestamp() {
  return clamp_archive_time(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<uint32_t> parse_source_date_epoch(std::string_view text) {
  // Serves only the leading-digit check; from_chars reads `text` with its sign, so "-5" parses and
  // clamps to 0.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars takes no '+' and no white space; leading zeros and "-0" are harmless.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) || ec != std::errc() ||
      end != text.data() + text.size()) {
    return fail("invalid SOURCE_DATE_EPOCH '" + lossy_utf8(text) +
                "': expected whole seconds since 1970-01-01 00:00:00 UTC, as `date +%s` prints them");
  }
  return clamp_archive_time(seconds);
}

Result<uint32_t> build_timestamp(const std::optional<std::string>& source_date_epoch) {
  if (source_date_epoch) return parse_source_date_epoch(*source_date_epoch);
  return archive_timestamp();
}

}  // namespace tovrel
