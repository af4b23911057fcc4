/*
 * Builds tar blocks as strings. tar_header() writes the fields at their fixed offsets, then the
 * patches, then the checksum over the result; tar_member() adds the data and padding. A pax member
 * is an ordinary member whose data is a run of records.
 */
#include "support/tar_writer.h"

#include <cstdio>

namespace tovrel::testing {

namespace {

// Replaces only as many bytes as it writes, so the block keeps its length and the rest of the
// field stays zero.
void put(std::string& block, size_t offset, size_t width, const std::string& value) {
  block.replace(offset, std::min(width, value.size()), value.substr(0, width));
}

std::string octal(unsigned long long value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", digits, value);
  return std::string(buffer) + '\0';
}

}  // namespace

std::string tar_header(const TarMember& m) {
  std::string block(512, '\0');
  put(block, 0, 100, m.name);
  put(block, 100, 8, m.mode);
  put(block, 108, 8, octal(0, 7));
  put(block, 116, 8, octal(0, 7));
  put(block, 124, 12, m.size.value_or(octal(m.data.size(), 11)));
  put(block, 136, 12, octal(0, 11));
  block[156] = m.type;
  put(block, 157, 100, m.linkname);
  put(block, 257, 8, m.magic);
  put(block, 345, 155, m.prefix);
  for (const auto& [offset, bytes] : m.patches) block.replace(offset, bytes.size(), bytes);
  // The checksum field itself counts as eight spaces, so the loop leaves out bytes 148 to 155.
  unsigned sum = 8 * ' ';
  for (size_t i = 0; i < 512; ++i) {
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(block[i]);
  }
  put(block, 148, 8, m.checksum.value_or(octal(sum, 6) + ' '));
  return block;
}

std::string tar_member(const TarMember& m) {
  std::string out = tar_header(m) + m.data;
  // The outer remainder keeps data that already fills its blocks, or is empty, from getting an
  // extra zero block.
  out.append((512 - m.data.size() % 512) % 512, '\0');
  return out;
}

std::string tar_end() { return std::string(1024, '\0'); }

std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits: " a=12345\n" has 9 bytes, 10 does not fit, and 11 does (2 +
  // 9).
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string pax_member(const std::vector<std::pair<std::string, std::string>>& records) {
  TarMember m{.name = "PaxHeaders/x", .type = 'x', .mode = "0000644"};
  for (const auto& [key, value] : records) m.data += pax_record(key, value);
  return tar_member(m);
}

}  // namespace tovrel::testing
