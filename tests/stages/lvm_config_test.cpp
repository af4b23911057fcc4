/*
 * Checks how settings are merged into the text of a host's lvm.conf and how a single value is read
 * back from such text. The table compares merged output byte by byte, since whatever the host
 * wrote outside the replaced settings must survive. Lookups use slash-separated paths and follow
 * nesting. The last test gives a merged file to lvmconfig, so that lvm's own parser confirms the
 * result; it skips where that program is absent.
 */
#include "stages/lvm_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// The order matters to the table: sections that have to be appended come out in this order,
// activation before devices.
const std::vector<LvmSetting> kTwo = {{"activation/udev_sync", "0"}, {"devices/use_devicesfile", "0"}};
constexpr std::string_view kNote = "\n\t# set by tovrel for its image: no udev runs before the real root\n";
// The leading newline sets the block apart from the host's text. With no host text there is
// nothing to separate, so the first row drops it with substr(1).
constexpr std::string_view kAppended = "\n# Set by tovrel for its image: no udev runs before the real root.\n";

TEST(MergeLvmConfig, Table) {
  // An old assignment is cut out and the new one goes before the closing brace of its section; a
  // section the host lacks is appended. So "activation{udev_sync=1 monitoring=1}" keeps "
  // monitoring=1", gains udev_sync = 0 before the brace, and devices follows as a new block.
  // Whitespace around the cut stays, which explains the odd blank lines and double spaces. Text
  // that ends inside a brace or a quote is not edited at all: it is kept whole, closed with a
  // newline if it has none, and both sections are appended.
  const struct Case {
    std::string_view name, host;
    std::string want;
  } cases[] = {
      {"no host configuration", "",
       std::string(kAppended.substr(1)) + "activation {\n\tudev_sync = 0\n}\ndevices {\n\tuse_devicesfile = 0\n}\n"},
      {"a setting replaced in its section, the rest kept",
       "devices {\n\tfilter = [ \"r|/dev/vdb|\" ]\n\tuse_devicesfile = 1\n}\nactivation {\n\tudev_sync = 1\n\tvolume_list = [ \"vg\" ]\n}\n",
       "devices {\n\tfilter = [ \"r|/dev/vdb|\" ]\n\t\n" + std::string(kNote) + "\tuse_devicesfile = 0\n}\nactivation {\n\t\n\tvolume_list = [ \"vg\" ]\n" +
           std::string(kNote) + "\tudev_sync = 0\n}\n"},
      {"one line, no spaces", "activation{udev_sync=1 monitoring=1}",
       "activation{ monitoring=1" + std::string(kNote) + "\tudev_sync = 0\n}\n" + std::string(kAppended) +
           "devices {\n\tuse_devicesfile = 0\n}\n"},
      {"a setting written as a path goes; a new section at the end",
       "activation/udev_sync = 1\nglobal { use_lvmpolld = 1 }\n",
       "\nglobal { use_lvmpolld = 1 }\n" + std::string(kAppended) +
           "activation {\n\tudev_sync = 0\n}\ndevices {\n\tuse_devicesfile = 0\n}\n"},
      // Near misses: the key inside a comment, a string, an array, and a nested section.
      {"look-alikes stay",
       "# activation { udev_sync = 1 }\ndevices {\n\tfilter = [ \"a|udev_sync = 1 }|\", 'r|.*|' ]\n"
       "\tnested { use_devicesfile = 1 }\n}\n",
       "# activation { udev_sync = 1 }\ndevices {\n\tfilter = [ \"a|udev_sync = 1 }|\", 'r|.*|' ]\n"
       "\tnested { use_devicesfile = 1 }\n" + std::string(kNote) + "\tuse_devicesfile = 0\n}\n" +
           std::string(kAppended) + "activation {\n\tudev_sync = 0\n}\n"},
      {"a section twice: both lose the setting, the first takes it",
       "activation { udev_sync = 1 }\nactivation { udev_sync = 1 }\n",
       "activation {  " + std::string(kNote) + "\tudev_sync = 0\n}\nactivation {  }\n" + std::string(kAppended) +
           "devices {\n\tuse_devicesfile = 0\n}\n"},
      {"a multi-line array replaced whole",
       "devices {\n\tuse_devicesfile = [\n\t\t\"x\",\n\t\t\"y\" ]  # why\n}\n",
       "devices {\n\t  # why\n" + std::string(kNote) + "\tuse_devicesfile = 0\n}\n" + std::string(kAppended) +
           "activation {\n\tudev_sync = 0\n}\n"},
      // What lvm cannot parse stays as written, the settings after it.
      {"an open brace", "devices {\n\tuse_devicesfile = 1\n",
       "devices {\n\tuse_devicesfile = 1\n" + std::string(kAppended) +
           "activation {\n\tudev_sync = 0\n}\ndevices {\n\tuse_devicesfile = 0\n}\n"},
      {"an open quote", "devices { filter = [ \"a|x| ] }",
       "devices { filter = [ \"a|x| ] }\n" + std::string(kAppended) +
           "activation {\n\tudev_sync = 0\n}\ndevices {\n\tuse_devicesfile = 0\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(merge_lvm_config(c.host, kTwo), c.want);
  }
}

TEST(LvmConfigValue, LastAssignmentWithoutQuotes) {
  // global/system_id_source is set to "uname" in a section and then to 'lvmlocal' in path form,
  // and the later one wins. The "file" after it does not override it, because it sits in a devices
  // section nested in global and so has the path global/devices/system_id_source. For the same
  // reason devices/system_id_source finds nothing.
  const std::string_view text =
      "global {\n\tsystem_id_source = \"uname\"  # was none\n}\nglobal/system_id_source = 'lvmlocal'\n"
      "global { system_id_file = \"/etc/lvm/id\" \n devices { system_id_source = \"file\" } }\n";
  EXPECT_EQ(lvm_config_value(text, "global/system_id_source"), "lvmlocal");
  EXPECT_EQ(lvm_config_value(text, "global/system_id_file"), "/etc/lvm/id");
  EXPECT_EQ(lvm_config_value(text, "global/devices/system_id_source"), "file");
  EXPECT_EQ(lvm_config_value(text, "devices/system_id_source"), std::nullopt);
  EXPECT_EQ(lvm_config_value("global {", "global/system_id_source"), std::nullopt);
}

// lvm itself reads the merged file: the image's settings hold, the host's others are kept, and
// nothing is set twice (lvm warns of a duplicate value).
TEST(MergeLvmConfig, LvmReadsTheImagesSettingsAndTheHostsOthers) {
  if (testing::run_command({"sh", "-c", "command -v lvmconfig"}).status != 0) GTEST_SKIP() << "no lvmconfig";
  // The host sets the opposite of what the image needs wherever it has the key, so a 0 in the
  // output proves a replacement. The backup settings and external_device_info_source are not in it
  // and must be added.
  const std::string host =
      "config {\n\tchecks = 1\n}\n"
      "devices {\n\tobtain_device_list_from_udev = 1\n\tfilter = [ \"a|^/dev/vda$|\", \"r|.*|\" ]\n"
      "\tglobal_filter = [ \"r|^/dev/vdc$|\" ]\n\tuse_devicesfile = 1\n}\n"
      "activation {\n\tudev_sync = 1\n\tudev_rules = 1\n\tmonitoring = 1\n\tvolume_list = [ \"vg0\", \"vg1/root\" ]\n"
      "\tauto_activation_volume_list = [ \"vg1\" ]\n}\n"
      "global {\n\tsystem_id_source = \"lvmlocal\"\n}\n";
  TempTree t;
  t.write("lvm/lvm.conf", merge_lvm_config(host, image_lvm_settings()));
  const auto r = testing::run_command(
      {"lvmconfig", "--type", "current", "devices/obtain_device_list_from_udev", "devices/external_device_info_source",
       "devices/use_devicesfile", "devices/filter", "devices/global_filter", "activation/udev_sync",
       "activation/udev_rules", "activation/monitoring", "activation/volume_list",
       "activation/auto_activation_volume_list", "backup/backup", "backup/archive", "global/system_id_source"},
      ".", {{"LVM_SYSTEM_DIR", t.path("lvm").string()}, {"LVM_SUPPRESS_FD_WARNINGS", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // lvmconfig prints an array of one element as a plain string, so global_filter and
  // auto_activation_volume_list lose their brackets here though the host wrote them as arrays.
  EXPECT_EQ(r.out,
            "obtain_device_list_from_udev=0\nexternal_device_info_source=\"none\"\nuse_devicesfile=0\n"
            "filter=[\"a|^/dev/vda$|\",\"r|.*|\"]\nglobal_filter=\"r|^/dev/vdc$|\"\nudev_sync=0\nudev_rules=0\n"
            "monitoring=0\nvolume_list=[\"vg0\",\"vg1/root\"]\nauto_activation_volume_list=\"vg1\"\nbackup=0\n"
            "archive=0\nsystem_id_source=\"lvmlocal\"\n");
  // A duplicate is only a warning on stderr, so a zero status would not reveal an old assignment
  // left beside the new one.
  EXPECT_EQ(r.err.find("duplicate"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tovrel
