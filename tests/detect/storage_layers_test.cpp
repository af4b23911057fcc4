/*
 * Checks which storage layers (LUKS, LVM, md) are found beneath a host's root, /usr and resume
 * device, and how plan_storage merges them with the configured ones. Stack lays the devices in a
 * FakeHost from the bottom up, since a holder's slaves links are derived from devices already
 * there; detection then reads them from the top down. Further tests cover device lookup by number,
 * the modules behind a keyboard, and md arrays whose metadata is kept outside the members.
 */
#include "detect/storage_layers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>

#include "detect/fake_host.h"
#include "support/result.h"

namespace tovrel {
namespace {

using Names = std::vector<std::string>;
using Layers = std::vector<StorageLayer>;
using testing::FakeHost;
constexpr auto kLuks = StorageLayer::Luks;
constexpr auto kLvm = StorageLayer::Lvm;
constexpr auto kMd = StorageLayer::Md;

// Builds block device stacks in a fake host: each device is a directory below sys/devices with
// its class link, and `over` makes it a holder of the devices below it.
struct Stack {
  // The host is borrowed and must outlive the Stack. The methods can be const because they change
  // the host's tree and not the reference.
  FakeHost& fake;

  // All disks share one virtio parent directory. The file in dev is an ordinary file, so it
  // carries a name but no device number.
  void disk(const std::string& name) const {
    const std::string dir = "sys/devices/pci0000:00/0000:00:04.0/virtio1/block/" + name;
    fake.block(name, dir);
    fake.tree.write("dev/" + name, "");
  }
  // A virtual device (dm-N or mdN) over `below`; `uuid` is its dm/uuid, `mapping` its dm/name.
  void over(const std::string& name, const Names& below, std::string_view uuid = "", std::string_view mapping = "") const {
    const std::string dir = "sys/devices/virtual/block/" + name;
    fake.block(name, dir);
    fake.tree.write("dev/" + name, "");
    // An empty uuid or mapping leaves the file out altogether, which is how an md device or a dm
    // device without a uuid is laid.
    if (!uuid.empty()) fake.tree.write(dir + "/dm/uuid", std::string(uuid) + "\n");
    if (!mapping.empty()) fake.tree.write(dir + "/dm/name", std::string(mapping) + "\n");
    for (const auto& slave : below) {
      // The slave must have been laid before its holder: read_symlink throws if the class link is
      // not there.
      const auto target = std::filesystem::read_symlink(fake.tree.path("sys/class/block/" + slave));
      // The class link's target is relative to sys/class/block, so it is joined to that directory
      // and normalised to get a path from the root of the tree. For example,
      // "../../devices/virtual/block/dm-0" becomes "sys/devices/virtual/block/dm-0".
      fake.link(dir + "/slaves/" + slave, (std::filesystem::path("sys/class/block") / target).lexically_normal().native());
    }
  }
  // The resume file holds a device number, not a name, so the link by number is needed to lead
  // back to the device. `name` has to be a virtual device, given the directory used here.
  void resume(const std::string& dev, const std::string& name) const {
    fake.tree.write("sys/power/resume", dev + "\n");
    fake.link("sys/dev/block/" + dev, "sys/devices/virtual/block/" + name);
  }
};

TEST(DetectHostStorage, StacksBeneathRootAndResume) {
  // Layers are expected from the top of the stack down: a root on LVM on LUKS gives {kLvm, kLuks}.
  // The LUKS names come from dm/name and not from the uuid. In the case with dm-crypt, dm-0 is
  // CRYPT-PLAIN and adds neither layer nor name, while CRYPT-LUKS1 on dm-1 adds both. In the last
  // case the link for 0:0 does exist, so the number itself has to be refused.
  const struct Case {
    std::string_view name;
    void (*lay)(const Stack&);
    std::string_view root;
    Layers want;
    Names want_luks;
    std::string_view usr = "";  // the source of a /usr mount, if any
  } cases[] = {
      {"plain disk",
       [](const Stack& s) { s.disk("vda"); },
       "/dev/vda", {}, {}},
      {"LVM on LUKS",
       [](const Stack& s) {
         s.disk("vda");
         s.over("dm-0", {"vda"}, "CRYPT-LUKS2-0123456789abcdef0123456789abcdef-cryptroot", "cryptroot");
         s.over("dm-1", {"dm-0"}, "LVM-Jx8b2kFq0aZcVg0aZcJx8b2kFq0aZcJx8b2kFq0aZcVg0aZcJx8b2kFq", "vg--a-root");
       },
       "/dev/dm-1", {kLvm, kLuks}, {"cryptroot"}},
      {"LUKS on md RAID1",
       [](const Stack& s) {
         s.disk("vda");
         s.disk("vdb");
         s.over("md0", {"vda", "vdb"});
         s.over("dm-0", {"md0"}, "CRYPT-LUKS2-aa-root", "root");
       },
       "/dev/dm-0", {kLuks, kMd}, {"root"}},
      {"LUKS1 counts, plain dm-crypt does not",
       [](const Stack& s) {
         s.disk("vda");
         s.disk("vdb");
         s.over("dm-0", {"vda"}, "CRYPT-PLAIN-swap", "swap");
         s.over("dm-1", {"vdb"}, "CRYPT-LUKS1-bb-old", "old");
         s.over("dm-2", {"dm-0", "dm-1"}, "", "striped");
       },
       "/dev/dm-2", {kLuks}, {"old"}},
      {"plain root, swap on LVM on LUKS named by resume",
       [](const Stack& s) {
         s.disk("vda");
         s.disk("vdb");
         s.over("dm-0", {"vdb"}, "CRYPT-LUKS2-cc-cryptswap", "cryptswap");
         s.over("dm-1", {"dm-0"}, "LVM-abc", "vg-swap");
         s.resume("254:1", "dm-1");
       },
       "/dev/vda", {kLvm, kLuks}, {"cryptswap"}},
      {"plain root, /usr on LVM on LUKS",
       [](const Stack& s) {
         s.disk("vda");
         s.disk("vdb");
         s.over("dm-0", {"vdb"}, "CRYPT-LUKS2-ee-cryptusr", "cryptusr");
         s.over("dm-1", {"dm-0"}, "LVM-def", "vg-usr");
         s.fake.link("sys/dev/block/254:1", "sys/devices/virtual/block/dm-1");
       },
       "/dev/vda", {kLvm, kLuks}, {"cryptusr"}, "/dev/mapper/vg-usr"},
      {"resume 0:0 names nothing",
       [](const Stack& s) {
         s.disk("vda");
         s.over("dm-0", {"vda"}, "CRYPT-LUKS2-dd-x", "x");
         s.resume("0:0", "dm-0");
       },
       "/dev/vda", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    c.lay(Stack{fake});
    fake.mount_root("ext4", c.root);
    // The number matches the link that the /usr case lays for dm-1. That case makes no
    // dev/mapper/vg-usr.
    if (!c.usr.empty()) fake.add_mount("/usr", "xfs", c.usr, "254:1");
    const auto found = detect_host_storage(fake.host());
    ASSERT_OK(found);
    EXPECT_EQ(found->layers, c.want);
    EXPECT_EQ(found->luks_names, c.want_luks);
  }
}

// In a system that an image of this program booted, /dev/mapper/<name> may be a node that the
// image's programs made rather than udev's link: the device is found by its number.
TEST(DetectHostStorageE2e, FromTheDeviceNumberWhateverItsName) {
  // What is found at the root's /dev/mapper path: a block device node with the right number, a
  // link to dev/dm-1, nothing at all, or a node whose number has no entry in sysfs.
  enum class Root { Node, UdevLink, Missing, UnknownNode };
  const struct Case {
    std::string_view name;
    Root root;
    std::string_view mount_dev;
    Layers want;
  } cases[] = {
      {"a node of its own", Root::Node, "254:1", {kLvm, kLuks}},
      {"udev's link", Root::UdevLink, "254:1", {kLvm, kLuks}},
      {"no node: the mount table's number", Root::Missing, "254:1", {kLvm, kLuks}},
      {"a node of a number sysfs lacks, and an anonymous mount", Root::UnknownNode, "0:30", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    const Stack s{fake};
    s.disk("vda");
    s.over("dm-0", {"vda"}, "CRYPT-LUKS2-ae2490a986be4745bac64b86bb685622-vda_crypt", "vda_crypt");
    s.over("dm-1", {"dm-0"}, "LVM-abc", "tovrel--vg-root");
    fake.link("sys/dev/block/254:0", "sys/devices/virtual/block/dm-0");
    fake.link("sys/dev/block/254:1", "sys/devices/virtual/block/dm-1");
    const std::string node = fake.tree.path("dev/mapper/tovrel--vg-root");
    fake.tree.mkdir("dev/mapper");
    if (c.root == Root::Node || c.root == Root::UnknownNode) {
      // 254:1 is linked to dm-1 above, and 254:7 to nothing. With 0:30 in the mount table as well,
      // the last case has no number that leads to a device, and the outcome is an empty list and
      // not an error.
      const dev_t number = c.root == Root::Node ? makedev(254, 1) : makedev(254, 7);
      // Making a device node takes privileges that a test run may lack. GTEST_SKIP returns from
      // the whole test, so the cases that follow are not run either.
      if (::mknod(node.c_str(), S_IFBLK | 0600, number) != 0) GTEST_SKIP() << "cannot make device nodes here";
    } else if (c.root == Root::UdevLink) {
      fake.link("dev/mapper/tovrel--vg-root", "dev/dm-1");
    }
    // The line is written by hand so that the case sets the device number, which the third case
    // has to rely on.
    fake.tree.write("proc/self/mountinfo",
                    "29 1 " + std::string(c.mount_dev) + " / / rw - ext4 /dev/mapper/tovrel--vg-root rw\n");
    const auto found = detect_host_storage(fake.host());
    ASSERT_OK(found);
    EXPECT_EQ(found->layers, c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(found->luks_names, Names{"vda_crypt"});
      // The LUKS uuid is the part of dm/uuid between "CRYPT-LUKS2-" and the mapping's name, in the
      // same form without dashes.
      EXPECT_EQ(found->luks_uuids, Names{"ae2490a986be4745bac64b86bb685622"});
    }
  }
}

// Configured layers keep their order and come first; detected ones that are not among them are
// appended. With {kMd, kLuks} configured and {kLvm, kLuks} detected, just kLvm is added and noted.
// If nothing is added, nothing is written.
TEST(PlanStorage, DetectionAddsLayersAndSaysWhich) {
  const struct Case {
    std::string_view name;
    Layers configured;
    bool no_auto;
    Layers want;
    std::string_view want_note;
  } cases[] = {
      {"detection adds both", {}, false, {kLvm, kLuks}, "auto-detected storage layers: lvm, luks\n"},
      {"only what the file lacks is noted", {kMd, kLuks}, false, {kMd, kLuks, kLvm},
       "auto-detected storage layers: lvm\n"},
      {"nothing to add", {kLuks, kLvm}, false, {kLuks, kLvm}, ""},
      {"detection off", {kMd}, true, {kMd}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    Stack s{fake};
    s.disk("vda");
    s.over("dm-0", {"vda"}, "CRYPT-LUKS2-0123-cryptroot", "cryptroot");
    s.over("dm-1", {"dm-0"}, "LVM-abc", "vg-root");
    fake.mount_root("ext4", "/dev/mapper/vg-root");
    fake.link("dev/mapper/vg-root", "dev/dm-1");
    BuildConfig config;
    config.host = fake.host();
    config.storage = c.configured;
    config.cli.no_auto_root_modules = c.no_auto;
    std::ostringstream note;
    const auto plan = plan_storage(config, &note);
    EXPECT_EQ(plan.layers, c.want);
    EXPECT_EQ(note.str(), c.want_note);
    // The LUKS names come from detection even when it adds no layer, as in the case that
    // configures both. With detection off there are none.
    EXPECT_EQ(plan.luks_names, c.no_auto ? Names{} : Names{"cryptroot"});
  }
}

// A failed detection does not stop the plan: the configured layers are kept as they are, and the
// whole error chain goes into a warning.
TEST(PlanStorage, BrokenHostIsAWarning) {
  FakeHost fake;
  fake.tree.write("proc/self/mountinfo", "29 1 8:2 / /home rw - ext4 /dev/sda2 rw\n");
  BuildConfig config;
  config.host = fake.host();
  config.storage = {kMd};
  std::ostringstream note;
  EXPECT_EQ(plan_storage(config, &note).layers, Layers{kMd});
  EXPECT_EQ(note.str(), "warning: failed to auto-detect storage layers: root mount not found in /proc/self/mountinfo\n");
}

TEST(IsKeyboardKeyBitmap, Table) {
  // The words are hexadecimal with the lowest keys in the last one, and bits 1 to 31 of that word
  // must all be set. Bit 0 does not matter, so fffffffe passes like ffffffff; fffffffc lacks bit 1
  // and 7ffffffe lacks bit 31. The power button has a key in a higher word, but its last word is
  // 0. Text that is empty or not hexadecimal is no keyboard.
  const std::pair<std::string_view, bool> cases[] = {
      // An AT keyboard, a USB keyboard and a power button, as the kernel writes them.
      {"402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe\n", true},
      {"1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe", true},
      {"10000000000000 0", false},
      {"fffffffe", true},
      {"ffffffff", true},
      {"fffffffc", false},  // no Esc
      {"7ffffffe", false},  // no D
      {"", false},
      {"zzzzzzzz", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(is_keyboard_key_bitmap(text), want);
  }
}

TEST(DetectKeyboardModules, WalksUpFromKeyboardsOnly) {
  FakeHost fake;
  const std::string pci = "sys/devices/pci0000:00/0000:00:14.0";
  const std::string intf = pci + "/usb1/1-1/1-1:1.0";
  const std::string hid = intf + "/0003:046D:C31C.0001";
  fake.driver(pci, "pci", "xhci_hcd", "xhci_pci");
  fake.driver(intf, "usb", "usbhid", "usbhid");
  fake.driver(hid, "hid", "hid-generic", "hid_generic");
  fake.tree.write(hid + "/input/input3/capabilities/key", "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe\n");
  fake.link("sys/class/input/input3", hid + "/input/input3");
  // The walk starts at the directory that this link leads to and climbs through the USB interface
  // to the host controller. Drivers are expected in that order, the nearest to the keyboard first.
  fake.link(hid + "/input/input3/device", hid);
  // A mouse behind a driver of its own is no keyboard.
  const std::string serio = "sys/devices/platform/i8042/serio1";
  fake.driver(serio, "serio", "psmouse", "psmouse");
  // The last word is 0, so none of the keys that make a keyboard are there, and psmouse must not
  // be listed although its driver link could be read.
  fake.tree.write(serio + "/input/input4/capabilities/key", "1f0000 0 0 0 0\n");
  fake.link("sys/class/input/input4", serio + "/input/input4");
  fake.link(serio + "/input/input4/device", serio);
  // An entry without a capabilities file has to be passed over.
  fake.tree.write("sys/class/input/event3/dev", "13:67\n");

  EXPECT_EQ(detect_keyboard_modules(fake.host()), (Names{"hid_generic", "usbhid", "xhci_pci"}));
}

// An IMSM container and the array inside it, as the kernel shows them, beside arrays with their
// metadata on the members and a partition of an array.
TEST(DetectExternalMdArrays, ContainersAndTheirArrays) {
  FakeHost fake;
  const Stack stack{fake};
  for (const auto* disk : {"sda", "sdb", "vda", "vdb"}) stack.disk(disk);
  // Container and array have the same two disks as slaves, so the slaves cannot tell them apart
  // from ordinary arrays. The metadata_version written below does: both values start with
  // "external:", and the array's goes on with the name of its container.
  stack.over("md127", {"sda", "sdb"});
  stack.over("md126", {"sda", "sdb"});
  stack.over("md0", {"vda", "vdb"});
  stack.over("md1", {"vda"});
  stack.over("dm-0", {"md0"}, "LVM-abc");
  fake.tree.write("sys/devices/virtual/block/md127/md/metadata_version", "external:imsm\n");
  fake.tree.write("sys/devices/virtual/block/md126/md/metadata_version", "external:/md127/0\n");
  fake.tree.write("sys/devices/virtual/block/md0/md/metadata_version", "1.2\n");
  fake.tree.write("sys/devices/virtual/block/md1/md/metadata_version", "none\n");
  // md126 is expected first although md127 was laid first. "1.2" and "none" do not count as
  // external, and dm-0 has no md directory at all.
  EXPECT_EQ(detect_external_md_arrays(fake.host()), (Names{"md126", "md127"}));

  FakeHost plain;
  const Stack plain_stack{plain};
  plain_stack.disk("vda");
  plain_stack.over("md0", {"vda"});
  plain.tree.write("sys/devices/virtual/block/md0/md/metadata_version", "1.2\n");
  EXPECT_EQ(detect_external_md_arrays(plain.host()), Names{});
  // A host without any block devices gives an empty list. The temporary FakeHost lives until the
  // end of the full expression, so its tree is still there during the call.
  EXPECT_EQ(detect_external_md_arrays(FakeHost().host()), Names{});
}

}  // namespace
}  // namespace tovrel
