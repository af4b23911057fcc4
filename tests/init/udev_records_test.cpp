/*
 * Lays out a fake sysfs in a temporary tree, has udev_records turn it into pairs of device number
 * and record text, and hands those with the same root to write_udev_records. The writer puts each
 * record in run/udev/data, in a file named "b" plus the device number, and returns one message for
 * a file it could not write, so an empty vector means success. The tests cover the derived list,
 * the files on disk and the error text.
 */
#include "init/udev_records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "init/fake_sysfs.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

namespace fs = std::filesystem;
using testing::FakeSysfs;
using testing::TempTree;

// The exact records lvm2's udev rules look for.
constexpr const char* kDmRecord = "E:DM_UDEV_PRIMARY_SOURCE_FLAG=1\nV:1\n";
constexpr const char* kMdRecord = "E:LVM_MD_PV_ACTIVATED=1\nV:1\n";

TEST(UdevRecords, EveryDeviceMapperDeviceAndRunningArray) {
  TempTree t;
  const FakeSysfs sys{t};
  sys.disk("vda", "252:0");
  sys.disk("vdb", "252:16");
  sys.array("md127", "9:127", "clean");
  sys.disk("md127p1", "259:0");  // a partition of the array: no md directory
  // The array state decides: clean and active arrays get a record, inactive and clear ones get
  // none.
  sys.array("md126", "9:126", "inactive");
  sys.array("md125", "9:125", "clear");
  sys.array("md124", "9:124", "active");
  sys.mapped("dm-0", "254:0", "vda_crypt", "CRYPT-LUKS2-00-vda_crypt", {"vda"});
  sys.mapped("dm-1", "254:1", "vg-root", "LVM-aa", {"dm-0"});
  sys.mapped("dm-10", "254:10", "plain", "");
  sys.mapped("dm-2", "bad", "broken", "");  // a number that is not one: skipped

  const auto records = udev_records(t.root().native());
  // Joined in list order, so one comparison checks devices, texts and order: md127 is made before
  // md124, yet 9:127 comes last.
  std::string got;
  for (const auto& r : records) got += r.dev + "=" + r.text;
  EXPECT_EQ(got, std::string("254:0=") + kDmRecord + "254:1=" + kDmRecord + "254:10=" + kDmRecord + "9:124=" +
                     kMdRecord + "9:127=" + kMdRecord);

  // One there already (an earlier try) is replaced whole; nothing is left beside the records.
  t.write("run/udev/data/b254:0", "E:SYSTEMD_READY=0\nE:DM_UDEV_DISABLE_OTHER_RULES_FLAG=1\nV:1\n");
  EXPECT_EQ(write_udev_records(t.root().native(), records), std::vector<std::string>{});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(t.path("run/udev/data"))) files.push_back(entry.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"b254:0", "b254:1", "b254:10", "b9:124", "b9:127"}));
  EXPECT_EQ(testing::read_file(t.path("run/udev/data/b254:0")), kDmRecord);
  EXPECT_EQ(testing::read_file(t.path("run/udev/data/b9:127")), kMdRecord);
}

TEST(UdevRecords, NoneWithoutMappedDevicesOrArrays) {
  TempTree t;
  const FakeSysfs sys{t};
  sys.disk("vda", "252:0");
  // With run present and run/udev absent, the last check shows that an empty list creates no
  // directory.
  t.mkdir("run");
  const auto records = udev_records(t.root().native());
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(write_udev_records(t.root().native(), records), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(t.path("run/udev")));
}

TEST(UdevRecords, SaysWhatItCouldNotWrite) {
  TempTree t;
  // A regular file in the directory's place makes the open fail with ENOTDIR, even for root, whom
  // permission bits would not stop.
  t.write("run/udev/data", "not a directory\n");
  const std::string root = t.root().native();
  EXPECT_EQ(write_udev_records(root, {{"254:0", kDmRecord}}),
            std::vector<std::string>{root + "/run/udev/data/b254:0: Not a directory"});
}

}  // namespace
}  // namespace tovrel::init
