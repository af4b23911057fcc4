#pragma once
// Tar archives built byte by byte, for tests that need headers no ordinary tar program writes
// (type bits in the mode field, bad checksums, base-256 sizes, hand-made sparse maps).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrel::testing {

// One member. Text fields are written as given (cut to the field's width); numeric fields are
// the raw bytes of the field, so a test can put anything there.
struct TarMember {
  std::string name{};
  char type = '0';
  std::string data{};
  std::string linkname{};
  std::string mode = "0000755";
  std::optional<std::string> size{};  // default: the data's length in octal
  std::string magic = std::string("ustar\0" "00", 8);
  std::string prefix{};
  std::vector<std::pair<size_t, std::string>> patches{};  // raw bytes at header offsets, written last
  std::optional<std::string> checksum{};  // default: the correct sum
};

inline const std::string kUstarMagic("ustar\0" "00", 8);
inline const std::string kGnuMagic("ustar  \0", 8);

// The 512-byte header block.
std::string tar_header(const TarMember& member);
// Header, data and zero padding to the next block.
std::string tar_member(const TarMember& member);
// The two zero blocks that end an archive.
std::string tar_end();
// A pax extended header ('x') holding the given records.
std::string pax_member(const std::vector<std::pair<std::string, std::string>>& records);
// "<length> <key>=<value>\n" with the length counting the whole record.
std::string pax_record(const std::string& key, const std::string& value);

}  // namespace tovrel::testing
