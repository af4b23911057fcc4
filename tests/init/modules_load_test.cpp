/*
 * Runs parse_modules_load over small texts with one module path a line and compares the resulting
 * list.
 */
#include "init/modules_load.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

TEST(ParseModulesLoad, Table) {
  using Paths = std::vector<std::string>;
  // Order and repeats are kept, so b, a, b gives three entries. Blanks and a CR around a path go;
  // a space inside it stays.
  const std::pair<std::string_view, Paths> cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"/lib/modules/6.1.0/kernel/lib/crc32c.ko\n/lib/modules/6.1.0/kernel/fs/ext4/ext4.ko\n",
       {"/lib/modules/6.1.0/kernel/lib/crc32c.ko", "/lib/modules/6.1.0/kernel/fs/ext4/ext4.ko"}},
      {"/a.ko\n/b.ko", {"/a.ko", "/b.ko"}},
      {"/a.ko\r\n\r\n  /b.ko \t\n", {"/a.ko", "/b.ko"}},
      {"/dir with space/m.ko\n", {"/dir with space/m.ko"}},
      {"/b.ko\n/a.ko\n/b.ko\n", {"/b.ko", "/a.ko", "/b.ko"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_modules_load(text), want);
  }
}

}  // namespace
}  // namespace tovrel::init
