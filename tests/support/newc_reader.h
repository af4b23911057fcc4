#pragma once
// A test-side newc reader, to look inside images the program wrote.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::testing {

struct NewcRecord {
  std::string name;
  uint32_t ino = 0, mode = 0, nlink = 0, mtime = 0;
  std::string data;
};

// Every record up to and including the trailer; nothing if the bytes are not a well-formed archive
// (bad magic, truncation, non-zero padding, or bytes after the trailer).
std::optional<std::vector<NewcRecord>> read_newc(std::string_view archive);

// The records by name, trailer excluded.
std::map<std::string, NewcRecord> newc_by_name(const std::vector<NewcRecord>& records);

}  // namespace tovrel::testing
