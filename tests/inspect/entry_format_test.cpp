#include "inspect/entry_format.h"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(ModeString, TypesAndSpecialBits) {
  // A special bit takes the place of an execute letter: lower case if that execute bit is set too,
  // upper case if not. So 04755 gives "rws" and 04644 gives "rwS". A mode without type bits, such
  // as 0644, starts with "?".
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0100644, "-rw-r--r--"}, {0040755, "drwxr-xr-x"}, {0120777, "lrwxrwxrwx"}, {0020620, "crw--w----"},
      {0060660, "brw-rw----"}, {0010600, "prw-------"}, {0140755, "srwxr-xr-x"}, {0000644, "?rw-r--r--"},
      {0104755, "-rwsr-xr-x"}, {0104644, "-rwSr--r--"}, {0102755, "-rwxr-sr-x"}, {0102644, "-rw-r-Sr--"},
      {0041777, "drwxrwxrwt"}, {0041776, "drwxrwxrwT"}, {0107000, "---S--S--T"}, {0100000, "----------"},
  };
  for (const auto& [mode, want] : cases) {
    // The trace shows the mode in decimal: 0100644 appears as 33188.
    SCOPED_TRACE(mode);
    EXPECT_EQ(mode_string(mode), want);
  }
}

TEST(EscapeName, ControlCharactersAndBackslashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"usr/bin/sh", "usr/bin/sh"},
      {"a b", "a b"},
      {"new\nline", "new\\012line"},
      {"tab\t\x7f", "tab\\011\\177"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes as it is
      // C1 controls: CSI (0x9b) starts a terminal command as ESC [ does, raw or in UTF-8.
      {"csi\x9b" "2J", "csi\\2332J"},
      {"csi\xc2\x9b" "2J", "csi\\302\\2332J"},
      {"nel\xc2\x85 apc\xc2\x9f", "nel\\302\\205 apc\\302\\237"},
      {"\x80\x9f\xa0\xff", "\\200\\237\xa0\xff"},  // bytes outside UTF-8: only C1 ones escaped
      {"\xe2\x80\x9b", "\xe2\x80\x9b"},  // U+201B: its 0x80 and 0x9b are part of the character
      {"\xe2\x80", "\xe2\\200"},          // a character cut short: its stray 0x80
      {"nbsp\xc2\xa0 \xc4\x85", "nbsp\xc2\xa0 \xc4\x85"},  // U+00A0 and U+0105 are no controls
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(escape_name(in), want);
  }
}

TEST(LongEntry, Lines) {
  EXPECT_EQ(utc_time(0), "1970-01-01 00:00:00");
  EXPECT_EQ(utc_time(1700000000), "2023-11-14 22:13:20");
  // The largest 32-bit time: read as a signed number it would be -1, a second before 1970.
  EXPECT_EQ(utc_time(4294967295u), "2106-02-07 06:28:15");

  NewcEntry file{.name = "bin/busybox", .mode = 0100755, .nlink = 1, .mtime = 1700000000, .size = 1234567, .link_target = ""};
  EXPECT_EQ(long_entry(file), "-rwxr-xr-x   1 0        0         1234567 2023-11-14 22:13:20 bin/busybox");
  NewcEntry link{.name = "bin/sh", .mode = 0120777, .uid = 1000, .gid = 100, .nlink = 1, .mtime = 0, .size = 7,
                 .link_target = "busybox"};
  EXPECT_EQ(long_entry(link), "lrwxrwxrwx   1 1000     100             7 1970-01-01 00:00:00 bin/sh -> busybox");
  // For a device node, "  5,   1" (major and minor) fills the eight columns that hold the size of
  // other entries.
  NewcEntry console{.name = "dev/console", .mode = 020600, .nlink = 1, .mtime = 0, .rdev_major = 5, .rdev_minor = 1,
                    .link_target = ""};
  EXPECT_EQ(long_entry(console), "crw-------   1 0        0          5,   1 1970-01-01 00:00:00 dev/console");
}

}  // namespace
}  // namespace tovrel
