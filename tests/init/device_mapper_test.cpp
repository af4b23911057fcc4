/*
 * Checks how device mapper's devices are read from sysfs and how their names become links under
 * dev/. Each test fills a temporary tree through FakeSysfs and reads it with mapped_devices(); two
 * of them pass the result to link_device_mapper_names(), which changes dev/ in place and returns
 * messages about what it could not make. A listing of dev/ as text lets the whole outcome be
 * compared at once.
 */
#include "init/device_mapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "init/fake_sysfs.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

namespace fs = std::filesystem;
using testing::FakeSysfs;
using testing::TempTree;

constexpr const char* kLuksUuid = "CRYPT-LUKS2-ae2490a986be4745bac64b86bb685622-luks-ae2490a9-86be-4745-bac6-4b86bb685622";
// The LVM- prefix marks a logical volume; the tests append a suffix where several volumes need
// uuids that differ.
constexpr const char* kLvUuid = "LVM-Jx8b2kFq0aZcVg0aZcJx8b2kFq0aZcJxl7Lr0uK2DfZkTq7yHcTgUk8gKhZ9Lp";

// Every entry below dev/, one a line: "<path> -> <target>", "<path> block <major>:<minor>",
// "<path> dir" or "<path> file".
std::string dev_listing(const TempTree& t) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(t.path("dev"))) {
    const std::string path = entry.path().lexically_relative(t.path("dev")).native();
    // Filled by lstat, which looks at the link itself: the links lead to nodes such as dev/dm-1
    // that this tree does not hold, so stat would fail on them.
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      lines.push_back(path + " -> " + fs::read_symlink(entry.path()).native());
    } else if (S_ISBLK(st.st_mode)) {
      lines.push_back(path + " block " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    } else {
      lines.push_back(path + (S_ISDIR(st.st_mode) ? " dir" : " file"));
    }
  }
  // Directory iteration has no set order. Sorting goes by byte, so "mapper dir" precedes
  // "mapper/control" (a space is below a slash) and vg-_tdata precedes vg-data_2.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(MappedDevices, ReadsNamesNumbersAndWhatTheyMap) {
  TempTree t;
  const FakeSysfs sys{t};
  sys.disk("vda", "252:0");
  sys.disk("vda5", "252:5");
  sys.mapped("dm-0", "254:0", "vda5_crypt", kLuksUuid, {"vda5"});
  sys.mapped("dm-1", "254:1", "tovrel--vg-root", kLvUuid, {"dm-0"});
  sys.mapped("dm-2", "254:2", "", "");  // being set up: no name yet
  const auto devices = mapped_devices(t.root().native());
  // dm-2 has no name and is left out. A wrong count ends the test here, before devices[1] is read.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].kernel_name, "dm-0");
  EXPECT_EQ(devices[0].name, "vda5_crypt");
  EXPECT_EQ(devices[0].uuid, kLuksUuid);
  EXPECT_EQ(devices[0].dev, "254:0");
  EXPECT_EQ(devices[0].below, std::vector<std::string>{"vda5"});
  EXPECT_EQ(devices[1].name, "tovrel--vg-root");
  EXPECT_EQ(devices[1].below, std::vector<std::string>{"dm-0"});
  EXPECT_TRUE(mapped_devices(t.path("nowhere").native()).empty());
}

// What libdevmapper and lvm leave when no udev runs (nodes of their own, lvm's absolute links,
// a node of a name since renamed) becomes what udev makes: relative links to ../dm-N.
TEST(LinkDeviceMapperNamesE2e, LeavesDevAsUdevWould) {
  TempTree t;
  const FakeSysfs sys{t};
  sys.disk("vda5", "252:5");
  sys.mapped("dm-0", "254:0", "vda5_crypt", kLuksUuid, {"vda5"});
  sys.mapped("dm-1", "254:1", "tovrel--vg-root", kLvUuid, {"dm-0"});
  sys.mapped("dm-2", "254:2", "tovrel--vg-swap_1", std::string(kLvUuid) + "x", {"dm-0"});
  // The name has a third part after the volume; only its mapper link is expected, nothing under
  // vg/.
  sys.mapped("dm-3", "254:3", "vg-thin-tpool", std::string(kLvUuid) + "-tpool", {"dm-0"});
  sys.mapped("dm-4", "254:4", "plain", "");
  // A thin pool's hidden volumes, a raid1's numbered one, and near misses that are plain LVs.
  sys.mapped("dm-5", "254:5", "vg-pool_tdata", std::string(kLvUuid) + "t", {"dm-0"});
  sys.mapped("dm-6", "254:6", "vg-pool_tmeta", std::string(kLvUuid) + "m", {"dm-0"});
  sys.mapped("dm-7", "254:7", "vg-mirror_rimage_1", std::string(kLvUuid) + "r", {"dm-0"});
  // Nothing stands before _tdata here, so it is the volume's whole name and not a suffix:
  // vg/_tdata is expected.
  sys.mapped("dm-8", "254:8", "vg-_tdata", std::string(kLvUuid) + "a", {"dm-0"});
  sys.mapped("dm-10", "254:10", "vg-data_2", std::string(kLvUuid) + "b", {"dm-0"});
  t.write("dev/mapper/control", "");  // stands for the control device: left alone
  // 254:0 is dm-0, now named vda5_crypt, so this node is stale and has to go. Making nodes takes
  // privileges; without them the test is skipped, not failed.
  if (::mknod(t.path("dev/mapper/luks-ae2490a9").c_str(), S_IFBLK | 0600, makedev(254, 0)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
  }
  ::mknod(t.path("dev/mapper/tovrel--vg-root").c_str(), S_IFBLK | 0600, makedev(254, 1));
  t.symlink("dev/tovrel-vg/root", "/dev/mapper/tovrel--vg-root");
  // No mapped device is dm-9, so this link has to be gone afterwards, while the plain file below
  // stays.
  t.symlink("dev/mapper/gone", "../dm-9");
  t.write("dev/mapper/notes", "an admin's file\n");

  const std::string want =
      "mapper dir\n"
      "mapper/control file\n"
      "mapper/notes file\n"
      "mapper/plain -> ../dm-4\n"
      "mapper/tovrel--vg-root -> ../dm-1\n"
      "mapper/tovrel--vg-swap_1 -> ../dm-2\n"
      "mapper/vda5_crypt -> ../dm-0\n"
      "mapper/vg-_tdata -> ../dm-8\n"
      "mapper/vg-data_2 -> ../dm-10\n"
      "mapper/vg-mirror_rimage_1 -> ../dm-7\n"
      "mapper/vg-pool_tdata -> ../dm-5\n"
      "mapper/vg-pool_tmeta -> ../dm-6\n"
      "mapper/vg-thin-tpool -> ../dm-3\n"
      "tovrel-vg dir\n"
      "tovrel-vg/root -> ../dm-1\n"
      "tovrel-vg/swap_1 -> ../dm-2\n"
      "vg dir\n"
      "vg/_tdata -> ../dm-8\n"
      "vg/data_2 -> ../dm-10\n";
  const auto devices = mapped_devices(t.root().native());
  EXPECT_EQ(link_device_mapper_names(t.root().native(), devices), std::vector<std::string>{});
  EXPECT_EQ(dev_listing(t), want);
  // Again, as after each round of the layers: nothing changes.
  EXPECT_EQ(link_device_mapper_names(t.root().native(), devices), std::vector<std::string>{});
  EXPECT_EQ(dev_listing(t), want);
}

TEST(LinkDeviceMapperNames, SaysWhatItCouldNotMake) {
  TempTree t;
  const FakeSysfs sys{t};
  sys.mapped("dm-0", "254:0", "root", "");
  sys.mapped("dm-1", "254:1", "vg-home", kLvUuid);
  // The directory is not empty, so a plain rmdir could not clear the way for the link either.
  t.mkdir("dev/mapper/root/inside");
  t.write("dev/vg", "a file where the group's directory belongs\n");
  const std::string root = t.root().native();
  EXPECT_EQ(link_device_mapper_names(root, mapped_devices(root)),
            (std::vector<std::string>{root + "/dev/mapper/root: a directory is in the way",
                                      root + "/dev/vg/home: Not a directory"}));
  // A failure does not stop the rest: dm-1 still gets its mapper link, although dm-0's failed and
  // so did its own under dev/vg.
  EXPECT_EQ(fs::read_symlink(t.path("dev/mapper/vg-home")), "../dm-1");
}

}  // namespace
}  // namespace tovrel::init
