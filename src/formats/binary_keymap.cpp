/*
 * Decodes a binary keymap in two passes: the flag bytes give the list of tables present, and that
 * list fixes the exact size the input must have before its values are read.
 */
#include "formats/binary_keymap.h"

#include <cstring>
#include <string>

namespace tovrel::init {

Result<std::vector<KeyEntry>> parse_binary_keymap(std::string_view bytes) {
  const size_t header = kBinaryKeymapMagic.size() + kKeymapTables;
  if (!bytes.starts_with(kBinaryKeymapMagic)) return fail("not a binary keymap (no \"bkeymap\" at its start)");
  if (bytes.size() < header) return fail("binary keymap cut short in its table flags");
  std::vector<uint8_t> tables;
  for (size_t i = 0; i < kKeymapTables; ++i) {
    // Unsigned, so that a byte of 0xff is seen as 255 and refused, not as -1.
    const auto flag = static_cast<uint8_t>(bytes[kBinaryKeymapMagic.size() + i]);
    if (flag > 1) {
      return fail("binary keymap has flag " + std::to_string(flag) + " for table " + std::to_string(i));
    }
    if (flag == 1) tables.push_back(static_cast<uint8_t>(i));
  }
  if (tables.empty()) return fail("binary keymap has no table");
  const size_t table_size = kKeymapKeys * sizeof(uint16_t);
  // Two tables give 263 + 2 * 256 = 775 bytes. The exact match is what lets the loop below read
  // without bounds checks.
  const size_t expected = header + tables.size() * table_size;
  if (bytes.size() != expected) {
    return fail("binary keymap of " + std::to_string(tables.size()) + " tables should have " + std::to_string(expected) +
                " bytes, not " + std::to_string(bytes.size()));
  }
  std::vector<KeyEntry> entries;
  entries.reserve(tables.size() * kKeymapKeys);
  const char* at = bytes.data() + header;
  for (const uint8_t table : tables) {
    for (size_t key = 0; key < kKeymapKeys; ++key, at += sizeof(uint16_t)) {
      uint16_t value;
      // The values start at offset 263, an odd one, so they are copied instead of read through a
      // uint16_t pointer.
      std::memcpy(&value, at, sizeof value);
      entries.push_back({table, static_cast<uint8_t>(key), value});
    }
  }
  return entries;
}

}  // namespace tovrel::init
