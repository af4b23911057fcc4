#include "formats/binary_keymap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/result.h"

namespace tovrel::init {
namespace {

// A binary keymap with `tables` present, key k of each holding `value(table, k)`, written
// independently of the reader: the magic, the flags, then the values in the machine's order.
std::string binary_keymap(const std::vector<int>& tables, uint16_t (*value)(int table, int key)) {
  std::string bytes = "bkeymap";
  std::string flags(256, '\0');
  for (const int table : tables) flags[table] = 1;
  bytes += flags;
  for (int table = 0; table < 256; ++table) {
    if (flags[table] == 0) continue;
    for (int key = 0; key < 128; ++key) {
      const uint16_t v = value(table, key);
      char two[2];
      std::memcpy(two, &v, 2);
      bytes.append(two, 2);
    }
  }
  return bytes;
}

uint16_t mixed(int table, int key) { return static_cast<uint16_t>(table << 8 | key) ^ 0xf000; }

TEST(ParseBinaryKeymap, EveryKeyOfEveryTableInOrder) {
  // Tables 0, 1 and 255: the first, its neighbour and the last flag.
  const auto entries = parse_binary_keymap(binary_keymap({0, 1, 255}, mixed));
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u * 128);
  EXPECT_EQ(entries->front(), (KeyEntry{0, 0, 0xf000}));
  EXPECT_EQ((*entries)[128 + 21], (KeyEntry{1, 21, 0xf115}));
  EXPECT_EQ(entries->back(), (KeyEntry{255, 127, 0x0f7f}));
  for (size_t i = 1; i < entries->size(); ++i) {
    const auto& a = (*entries)[i - 1];
    const auto& b = (*entries)[i];
    EXPECT_TRUE(a.table < b.table || (a.table == b.table && a.index + 1 == b.index)) << i;
  }
}

TEST(ParseBinaryKeymap, FaultyFilesAreRefused) {
  const std::string good = binary_keymap({0, 12}, mixed);
  std::string flag_two = good;
  flag_two[7 + 12] = 2;
  const struct Case {
    std::string_view name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "not a binary keymap (no \"bkeymap\" at its start)"},
      {"a text keymap", "keymaps 0-2\nkeycode 1 = Escape\n", "not a binary keymap (no \"bkeymap\" at its start)"},
      {"magic alone", "bkeymap", "binary keymap cut short in its table flags"},
      {"flags cut short", good.substr(0, 7 + 255), "binary keymap cut short in its table flags"},
      {"no table", "bkeymap" + std::string(256, '\0'), "binary keymap has no table"},
      {"a flag of 2", flag_two, "binary keymap has flag 2 for table 12"},
      {"last value cut short", good.substr(0, good.size() - 1),
       "binary keymap of 2 tables should have 775 bytes, not 774"},
      {"a byte too many", good + "x", "binary keymap of 2 tables should have 775 bytes, not 776"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_chain(parse_binary_keymap(c.bytes)), c.error);
  }
  // Every cut of a good file short of its end fails cleanly.
  for (size_t size = 0; size < good.size(); ++size) EXPECT_FALSE(parse_binary_keymap(good.substr(0, size))) << size;
}

}  // namespace
}  // namespace tovrel::init
