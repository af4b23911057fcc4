/*
 * Parses a newc cpio archive strictly, front to back, with a single position that moves over
 * header, name, padding and data in turn. Any departure from the format gives nullopt for the
 * whole archive rather than the records read so far.
 */
#include "support/newc_reader.h"

namespace tovrel::testing {
namespace {

std::optional<uint32_t> hex_field(std::string_view header, size_t index) {
  uint32_t value = 0;
  // Fields are eight hex digits each after the six-byte magic, so field 6 covers bytes 54 to 61.
  // Upper-case digits are refused.
  for (char c : header.substr(6 + 8 * index, 8)) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool zero_padding(std::string_view archive, size_t& pos) {
  // Alignment counts from the start of the archive. A trailer at offset 0 ends its name at 110 +
  // 11 = 121, so three zero bytes must follow, up to 124.
  while (pos % 4 != 0) {
    if (pos >= archive.size() || archive[pos] != '\0') return false;
    ++pos;
  }
  return true;
}

}  // namespace

std::optional<std::vector<NewcRecord>> read_newc(std::string_view archive) {
  std::vector<NewcRecord> records;
  size_t pos = 0;
  for (;;) {
    // pos never passes the archive's size, so this subtraction cannot wrap around; the checks
    // below keep it that way.
    if (archive.size() - pos < 110 || archive.substr(pos, 6) != "070701") return std::nullopt;
    const std::string_view header = archive.substr(pos, 110);
    uint32_t fields[13];
    for (size_t i = 0; i < 13; ++i) {
      auto v = hex_field(header, i);
      if (!v) return std::nullopt;
      fields[i] = *v;
    }
    NewcRecord record;
    record.ino = fields[0];
    record.mode = fields[1];
    record.nlink = fields[4];
    record.mtime = fields[5];
    const uint32_t filesize = fields[6], namesize = fields[11];
    pos += 110;
    // namesize includes the terminating NUL, so zero is invalid and would make the index below
    // point before the name.
    if (namesize == 0 || archive.size() - pos < namesize || archive[pos + namesize - 1] != '\0') return std::nullopt;
    record.name = std::string(archive.substr(pos, namesize - 1));
    pos += namesize;
    if (!zero_padding(archive, pos)) return std::nullopt;
    if (archive.size() - pos < filesize) return std::nullopt;
    record.data = std::string(archive.substr(pos, filesize));
    pos += filesize;
    if (filesize > 0 && !zero_padding(archive, pos)) return std::nullopt;
    // Tested before the push, which moves the name out of record.
    const bool trailer = record.name == "TRAILER!!!";
    records.push_back(std::move(record));
    if (trailer) break;
  }
  if (pos != archive.size()) return std::nullopt;
  return records;
}

std::map<std::string, NewcRecord> newc_by_name(const std::vector<NewcRecord>& records) {
  std::map<std::string, NewcRecord> out;
  for (const auto& r : records) {
    if (r.name != "TRAILER!!!") out[r.name] = r;
  }
  return out;
}

}  // namespace tovrel::testing
