/*
 * Tests when root_mapping_rename gives an opened LUKS mapping the name that root= asks for. Each
 * row's root= and command line go through their parsers first, and the result is compared as text.
 */
#include "init/root_mapping.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// The first row alone expects a rename. Each later one takes away something it rests on, such as a
// file system inside, a free target name or the lack of other LUKS devices.
TEST(RootMappingRename, OnlyTheOneLuksDeviceHoldingAFileSystem) {
  const std::string luks = "luks-ae2490a9-86be-4745-bac6-4b86bb685622";
  const struct {
    const char* name;
    std::string root;
    std::string cmdline = "";
    size_t crypttab_lines = 0;
    // Mapping names in use, the LUKS mapping's own included; "vg-root" in this list is what stops
    // the rename to it.
    std::vector<std::string> taken = {};
    std::vector<OpenMapping> open = {};
    // One device still locked is enough to prevent a rename, even if the open one holds ext4.
    size_t unopened = 0;
    std::string want = "";  // "from to"
  } cases[] = {
      {"the one LUKS device, ext4 inside", "/dev/mapper/cryptroot", "", 0, {luks}, {{luks, "ext4"}}, 0,
       luks + " cryptroot"},
      {"a tag names no mapping", "UUID=a110fa01-4f44-472b-9fae-5c6e80bb745e", "", 0, {luks}, {{luks, "ext4"}}, 0},
      {"the name it has already", "/dev/mapper/" + luks, "", 0, {luks}, {{luks, "ext4"}}, 0},
      {"a name another device has", "/dev/mapper/vg-root", "", 0, {luks, "vg-root"}, {{luks, "ext4"}}, 0},
      {"LVM inside: root= names its LV", "/dev/mapper/vg-root", "", 0, {luks}, {{luks, "LVM2_member"}}, 0},
      {"md inside", "/dev/mapper/cryptroot", "", 0, {luks}, {{luks, "linux_raid_member"}}, 0},
      {"nothing known inside", "/dev/mapper/cryptroot", "", 0, {luks}, {{luks, ""}}, 0},
      {"two open", "/dev/mapper/cryptroot", "", 0, {luks, "luks-2"}, {{luks, "ext4"}, {"luks-2", "ext4"}}, 0},
      {"another LUKS device still locked", "/dev/mapper/cryptroot", "", 0, {luks}, {{luks, "ext4"}}, 1},
      {"the image's crypttab names its devices", "/dev/mapper/cryptroot", "", 1, {luks}, {{luks, "ext4"}}, 0},
      {"rd.luks.name= chose the name", "/dev/mapper/cryptroot",
       "rd.luks.name=ae2490a9-86be-4745-bac6-4b86bb685622=other", 0, {"other"}, {{"other", "ext4"}}, 0},
      {"not a name device mapper takes", "/dev/mapper/a/b", "", 0, {luks}, {{luks, "ext4"}}, 0},
      {"device mapper's control node", "/dev/mapper/control", "", 0, {luks}, {{luks, "ext4"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = parse_root_spec(c.root);
    ASSERT_TRUE(root);
    const auto rename = root_mapping_rename(*root, parse_storage_options(c.cmdline), c.crypttab_lines, c.taken, c.open,
                                            c.unopened);
    // No rename reads as "", the default of want, so rows that leave want out expect none.
    EXPECT_EQ(rename ? rename->from + " " + rename->to : "", c.want);
  }
}

}  // namespace
}  // namespace tovrel::init
