#include "modules/module_name.h"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(NormalizeModuleName, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kernel/drivers/md/dm-mod.ko.zst", "dm_mod"},
      {"virtio-blk", "virtio_blk"},
      {"ext4.ko", "ext4"},
      {"sd_mod.gz", "sd_mod"},
      {"foo.ko.xz", "foo"},
      {"a.ko.ko", "a.ko"},           // ".ko" removed once
      {"foo.zst.ko", "foo.zst"},     // a compression suffix counts only at the very end
      {"foo.ko.zst.zst", "foo.ko.zst"},  // one compression suffix only
      {"foo.ko.gz.zst", "foo.ko.gz"},
      {"", ""},
      {"/", "/"},                    // no component at all: the whole input
      {".", "."},
      {"a/..", "a/.."},              // ends in "..": the whole input
      {"kernel/fs/./", "fs"},        // empty and "." pieces are ignored
      {"/abs/Path/Mixed-Case.KO", "Mixed_Case.KO"},  // no case folding
      {" ext4 ", " ext4 "},          // no trimming
      {".ko", ""},
      {".zst", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(normalize_module_name(in), want);
  }
}

}  // namespace
}  // namespace tovrel
