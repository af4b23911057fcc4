#pragma once
// The binary keymap that `loadkeys -b` writes, and the key table entries it sets. The build
// checks what loadkeys made with this reader; the init loads the entries into the kernel.

#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/error.h"

namespace tovrel::init {

// Where the image holds the compiled console keymap, when it has one.
inline constexpr const char* kKeymapPath = "/etc/initramfs/keymap";

// Binary keymap: the 7 bytes "bkeymap", then one byte per modifier table (256 of them), 1 when
// the table is in the file; then, for each table in the file in order, 128 key values of 16 bits
// in the machine's byte order, as the kernel takes them (KDSKBENT's kb_value).
inline constexpr std::string_view kBinaryKeymapMagic = "bkeymap";
inline constexpr size_t kKeymapTables = 256;
inline constexpr size_t kKeymapKeys = 128;

// One KDSKBENT: the value of key `index` in modifier table `table`.
struct KeyEntry {
  uint8_t table;
  uint8_t index;
  uint16_t value;
  bool operator==(const KeyEntry&) const = default;
};

// The entries of a binary keymap, table by table, each key in order. Fails on a wrong magic, a
// flag byte other than 0 or 1, a file shorter or longer than its tables say, or no table at all.
Result<std::vector<KeyEntry>> parse_binary_keymap(std::string_view bytes);

}  // namespace tovrel::init
