/*
 * Checks how the kernel modules needed to reach a root file system are found from a host's mount
 * table, device nodes and sysfs. The table parsers and name helpers are first tested on their own.
 * Whole detections then run on a FakeHost whose tree the test lays out: the root mount gives the
 * file system and source device, the device leads through slaves and parent disks to driver links,
 * and these give module names. The expected module lists are compared in order, so their order is
 * tested as well. The last test runs on the real host.
 */
#include "detect/root_detection.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "support/result.h"
#include "support/temp_tree.h"
#include "detect/fake_host.h"

namespace tovrel {
namespace {

using Names = std::vector<std::string>;
using testing::FakeHost;

// The separator depends on whether the output so far is empty, so {"sda1", "sda"} gives "sda1,
// sda" and an empty list gives an empty string. The text is for messages; the checks compare the
// lists themselves.
std::string joined(const Names& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}


// EXPECT_OK records a failed detection and carries on, and the empty list then stands in for the
// missing value. A case that expects no modules therefore still fails when detection returns an
// error.
Names detect(const FakeHost& fake) {
  auto found = detect_root_storage_modules(fake.host());
  EXPECT_OK(found);
  return found.value_or(Names{});
}

// The name is a kernel name such as "dm-0", not a path below /dev. The visited set starts empty on
// each call, so the list returned is the order of one complete walk.
Names collect(const FakeHost& fake, const std::string& name) {
  std::unordered_set<std::string> visited;
  Names names;
  collect_block_device_names(fake.host(), name, visited, names);
  return names;
}

// The fifth field decides whether a line is the root's, and the lone "-" marks where the type and
// source begin. Counting from the separator is what lets the optional fields vary: with "shared:1
// master:2" before it, the line still yields xfs and /dev/vda1. A malformed line is passed over
// rather than reported, so a later root line can still be found.
TEST(FindRootMount, Table) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view fstype;  // empty: no root mount
    std::string_view source;
  };
  // The doubled backslashes put a literal escape of octal digits into the table. \057 is 5*8+7 =
  // 47, the slash, so that mount point is the root, while \040 is a blank and makes another path.
  // \457 is 303, which cut to eight bits would be 47 again; the case for values above 255 makes
  // sure that it does not turn into a slash.
  const Case cases[] = {
      {"plain", "29 1 8:2 / / rw - ext4 /dev/sda2 rw\n", "ext4", "/dev/sda2"},
      {"optional fields", "29 1 8:2 / / rw,relatime shared:1 master:2 - xfs /dev/vda1 rw", "xfs", "/dev/vda1"},
      {"tabs and runs of blanks", "29\t1  8:2 /   / rw -  btrfs \t/dev/nvme0n1p2  rw\n", "btrfs", "/dev/nvme0n1p2"},
      {"crlf and no final newline", "1 0 0:1 / /proc rw - proc proc rw\r\n29 1 8:2 / / rw - ext4 /dev/sda2\r",
       "ext4", "/dev/sda2"},
      {"first root line wins", "29 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 1 0:5 / / rw - overlay overlay rw\n",
       "ext4", "/dev/sda2"},
      {"root line without a source is passed over",
       "29 1 8:2 / / rw - ext4\n40 1 0:5 / / rw - overlay overlay rw\n", "overlay", "overlay"},
      {"escaped slash is the root", "29 1 8:2 / \\057 rw - ext4 /dev/sda2 rw\n", "ext4", "/dev/sda2"},
      {"escapes elsewhere are not decoded", "29 1 8:2 / / rw - fuse.a\\040b my\\040disk rw\n", "fuse.a\\040b",
       "my\\040disk"},
      {"mount point with an escaped space is not the root",
       "28 1 8:3 / /\\040 rw - vfat /dev/sda1 rw\n29 1 8:2 / / rw - ext4 /dev/sda2 rw\n", "ext4", "/dev/sda2"},
      {"no separator", "29 1 8:2 / / rw ext4 /dev/sda2 rw\n", "", ""},
      {"separator needs its blanks", "29 1 8:2 / / rw -ext4 /dev/sda2 rw\n", "", ""},
      {"four fields before the separator", "29 1 / / - ext4 /dev/sda2 rw\n", "", ""},
      {"only the type after the separator", "29 1 8:2 / / rw - ext4\n", "", ""},
      {"mount point elsewhere", "29 1 8:2 / /home rw - ext4 /dev/sda2 rw\n", "", ""},
      {"escape with two bytes left", "29 1 8:2 / \\05 rw - ext4 /dev/sda2 rw\n", "", ""},
      {"escape with a non-octal digit", "29 1 8:2 / \\058 rw - ext4 /dev/sda2 rw\n", "", ""},
      {"escape above 255", "29 1 8:2 / \\457 rw - ext4 /dev/sda2 rw\n", "", ""},
      {"empty table", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_root_mount(c.text);
    // An empty type stands for an expected error, and this branch must come before the result is
    // dereferenced. Missing and malformed root lines end in the same message, since the parser
    // reports just that it found no root.
    if (c.fstype.empty()) {
      EXPECT_EQ(error_chain(found), "root mount not found in /proc/self/mountinfo");
      continue;
    }
    // ASSERT_OK leaves the test on failure, because the lines below dereference the result.
    ASSERT_OK(found);
    EXPECT_EQ(found->fstype, c.fstype);
    EXPECT_EQ(found->source, c.source);
  }
}

// Unlike the root lookup, where the first line wins, the last mount on the path counts here: of
// the two /usr lines the one with 254:0 is expected. The lines for /usr/local and "/usr\040old"
// come later still and begin with the same text, so a comparison by prefix would pick the wrong
// one.
TEST(FindMountAt, TheLastMountInSight) {
  const std::string_view table =
      "29 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "31 29 8:3 / /usr rw - ext4 /dev/sda3 rw\n"
      "32 29 254:0 / /usr rw - xfs /dev/mapper/vg-usr rw\n"
      "33 29 8:4 / /usr/local rw - ext4 /dev/sda4 rw\n"
      "34 29 8:5 / /usr\\040old rw - ext4 /dev/sda5 rw\n";
  const auto usr = find_mount_at(table, "/usr");
  ASSERT_TRUE(usr.has_value());
  // Joining source, type and device number into one string shows all three when any of them is
  // wrong.
  EXPECT_EQ(usr->source + " " + usr->fstype + " " + usr->dev, "/dev/mapper/vg-usr xfs 254:0");
  // A mount below the path is no mount at the path: with /usr/local alone, the result is empty
  // instead of falling back to the root's line.
  EXPECT_EQ(find_mount_at("29 1 8:2 / / rw - ext4 /dev/sda2 rw\n31 29 8:4 / /usr/local rw - ext4 /dev/sda4 rw\n",
                          "/usr"),
            std::nullopt);
}

// Names are brought to one form before they are compared. "dm-mod" and "dm_mod" both become
// dm_mod, and "kernel/fs/ext4/ext4.ko.zst" loses its directories and suffixes, so the later "ext4"
// is a duplicate. An empty string and ".ko" leave no name and are dropped. Case is kept, which
// makes Ext4 a separate entry.
TEST(PushUniqueModule, NormalisesAndKeepsFirstOccurrences) {
  ModuleList list;
  for (const auto name : {"dm-mod", "kernel/fs/ext4/ext4.ko.zst", "dm_mod", "", ".ko", "ext4", "Ext4"}) {
    push_unique_module(list, name);
  }
  EXPECT_EQ(list.names, (Names{"dm_mod", "ext4", "Ext4"}));
  // The set must hold the normalised names, the same ones as the list. If it held the raw input,
  // "dm_mod" would not be recognised after "dm-mod".
  EXPECT_EQ(list.seen, (std::unordered_set<std::string>{"dm_mod", "ext4", "Ext4"}));
}

// The test makes no directory for the link to point to, so the name has to come from the text of
// the link: its last component, normalised. A target of ".ko" gives an empty name, which is a
// value and not nullopt; push_unique_module drops it later. A target ending in ".." has no name to
// give.
TEST(ReadDriverModuleName, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"../../../../module/ahci", "ahci"},
      {"../../../../module/dm-mod", "dm_mod"},
      {"/sys/module/virtio_pci", "virtio_pci"},
      {"../../module/.ko", ""},
      {"../..", std::nullopt},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(std::string(target));
    FakeHost fake;
    fake.tree.symlink("sys/devices/x/driver/module", target);
    EXPECT_EQ(read_driver_module_name(fake.host(), "/sys/devices/x"), want);
  }
  // A driver directory without a module link is an ordinary case and gives nullopt, not an error.
  FakeHost fake;
  fake.tree.mkdir("sys/devices/x/driver");
  EXPECT_EQ(read_driver_module_name(fake.host(), "/sys/devices/x"), std::nullopt);
}

// ext4 on dm-crypt on a SATA partition behind an AHCI controller.
TEST(DetectRootStorageModules, CryptOnSataPartition) {
  FakeHost fake;
  fake.mount_root("ext4", "/dev/mapper/root");
  fake.tree.write("dev/dm-0", "");
  fake.link("dev/mapper/root", "dev/dm-0");

  // The SCSI device's directory lies below the PCI function's, so climbing from the disk's device
  // towards the root of sysfs meets sd's driver first and the AHCI controller's after it.
  const std::string pci = "sys/devices/pci0000:00/0000:00:17.0";
  const std::string scsi = pci + "/ata1/host0/target0:0:0/0:0:0:0";
  fake.block("dm-0", "sys/devices/virtual/block/dm-0");
  // The uuid's CRYPT- prefix is what brings in dm_crypt. The closing newline is part of the file,
  // as sysfs writes it, and must not matter.
  fake.tree.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123456789abcdef-root\n");
  fake.link("sys/devices/virtual/block/dm-0/slaves/sda2", scsi + "/block/sda/sda2");
  fake.block("sda", scsi + "/block/sda");
  fake.block("sda2", scsi + "/block/sda/sda2");
  // The disk has a device link to the directory where the driver walk starts; the partition has
  // none. This is why the walk has to get from sda2 to sda before it can find a driver.
  fake.link(scsi + "/block/sda/device", scsi);
  fake.driver(scsi, "scsi", "sd", "sd_mod");
  fake.subsystem(scsi, "scsi");
  fake.driver(pci, "pci", "ahci", "ahci");
  fake.subsystem(pci, "pci");

  // The device itself comes first, then the slave it rests on, then the disk that holds this
  // partition, known from the path ".../block/sda/sda2".
  EXPECT_EQ(collect(fake, "dm-0"), (Names{"dm-0", "sda2", "sda"}));
  auto device = detect_storage_modules_from_device(fake.host(), "/dev/mapper/root");
  ASSERT_OK(device);
  // The module order follows the devices: dm_mod and dm_crypt for dm-0, then sd_mod and ahci from
  // the walk up from sda. The file system's module is not part of this list; the full detection
  // puts it in front.
  EXPECT_EQ(*device, (Names{"dm_mod", "dm_crypt", "sd_mod", "ahci"}));
  EXPECT_EQ(detect(fake), (Names{"ext4", "dm_mod", "dm_crypt", "sd_mod", "ahci"}));
}

// An NVMe namespace's sysfs path has no "block" component, so a partition does not lead to its
// disk: the disk's driver walk (which would find the VMD bridge's module) is not made.
TEST(DetectRootStorageModules, NvmePartitionListsNoDisk) {
  // The NVMe function is a child directory of the bridge, so a walk up from the controller meets
  // nvme before vmd.
  const std::string bridge = "sys/devices/pci0000:00/0000:00:0e.0";
  const std::string function = bridge + "/0000:3d:00.0";
  const std::string ctrl = function + "/nvme/nvme0";
  // For the partition, nvme is expected even though no driver walk is made. For the whole disk the
  // walk runs and finds nvme again, which is listed once, and then vmd on the bridge above.
  const struct {
    std::string_view source;
    Names want;
  } cases[] = {
      {"/dev/nvme0n1p2", {"xfs", "nvme"}},
      {"/dev/nvme0n1", {"xfs", "nvme", "vmd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    FakeHost fake;
    fake.mount_root("xfs", c.source);
    fake.block("nvme0n1", ctrl + "/nvme0n1");
    fake.block("nvme0n1p2", ctrl + "/nvme0n1/nvme0n1p2");
    // This link ends at the controller, two directories below the PCI function that has the
    // driver, so the walk must pass over directories without a driver link and not stop at them.
    fake.link(ctrl + "/nvme0n1/device", ctrl);
    fake.driver(function, "pci", "nvme", "nvme");
    fake.driver(bridge, "pci", "vmd", "vmd");
    EXPECT_EQ(collect(fake, "nvme0n1p2"), (Names{"nvme0n1p2"}));
    EXPECT_EQ(detect(fake), c.want);
  }
}

// virtio_ring has no driver link in these hosts. It is expected after the other modules whenever
// something on the path shows virtio, be it a driver's module or just a bus link.
TEST(DetectRootStorageModules, VirtioDisksAddTheRing) {
  const std::string pci = "sys/devices/pci0000:00/0000:00:04.0";
  {
    SCOPED_TRACE("virtio-blk partition");
    FakeHost fake;
    fake.mount_root("ext4", "/dev/vda1");
    const std::string virtio = pci + "/virtio1";
    fake.block("vda", virtio + "/block/vda");
    fake.block("vda1", virtio + "/block/vda/vda1");
    fake.link(virtio + "/block/vda/device", virtio);
    fake.driver(virtio, "virtio", "virtio_blk", "virtio_blk");
    fake.subsystem(virtio, "virtio");
    fake.driver(pci, "pci", "virtio-pci", "virtio_pci");
    fake.subsystem(pci, "pci");
    // The "virtio" entry comes from the bus link of the virtio1 directory. It stands between
    // virtio_blk and virtio_pci because a directory's driver is read before its bus, and both
    // before the parent's. The pci bus link adds nothing.
    EXPECT_EQ(detect(fake), (Names{"ext4", "virtio_blk", "virtio", "virtio_pci", "virtio_ring"}));
  }
  {
    // Only the virtio bus link of the built-in transport shows that the SCSI disk sits on virtio.
    SCOPED_TRACE("SCSI disk behind a built-in virtio transport");
    FakeHost fake;
    fake.mount_root("ext4", "/dev/sda");
    const std::string virtio = pci + "/virtio2";
    const std::string scsi = virtio + "/host0/target0:0:0/0:0:0:0";
    fake.block("sda", scsi + "/block/sda");
    fake.link(scsi + "/block/sda/device", scsi);
    fake.driver(scsi, "scsi", "sd", "sd_mod");
    fake.subsystem(scsi, "scsi");
    fake.subsystem(virtio, "virtio");
    // No driver is bound to the virtio2 directory here, so neither a transport nor a PCI module
    // can be listed, yet the bus link alone is enough for virtio and virtio_ring.
    EXPECT_EQ(detect(fake), (Names{"ext4", "sd_mod", "virtio", "virtio_ring"}));
  }
}

// A btrfs over a virtio partition and an NVMe disk: the mount table names one member, the
// kernel's list of the file system's members the other, whose driver the image needs too.
TEST(DetectRootStorageModules, BtrfsMembersOnOtherDisks) {
  const std::string pci = "sys/devices/pci0000:00/0000:00:04.0";
  const std::string virtio = pci + "/virtio1";
  const std::string nvme_pci = "sys/devices/pci0000:00/0000:00:05.0";
  const std::string ctrl = nvme_pci + "/nvme/nvme0";
  // Each call lays out a new host. With `listed` false, the two hosts differ just in the directory
  // that names the root's members, so any difference in the result comes from that list.
  const auto host = [&](bool listed) {
    auto fake = std::make_unique<FakeHost>();
    fake->mount_root("btrfs", "/dev/vda1");
    fake->block("vda", virtio + "/block/vda");
    fake->block("vda1", virtio + "/block/vda/vda1");
    fake->link(virtio + "/block/vda/device", virtio);
    fake->driver(virtio, "virtio", "virtio_blk", "virtio_blk");
    fake->driver(pci, "pci", "virtio-pci", "virtio_pci");
    fake->block("nvme0n1", ctrl + "/nvme0n1");
    fake->link(ctrl + "/nvme0n1/device", ctrl);
    fake->driver(nvme_pci, "pci", "nvme", "nvme");
    // Another btrfs, which holds nothing of the root's.
    fake->tree.write("sys/fs/btrfs/9e1d3c5b-0000-4000-8000-000000000000/devices/sdz", "");
    // A file system's directory belongs to the root when vda1, the device from the mount table, is
    // among its devices. The other member, nvme0n1, is then followed as well.
    if (listed) {
      fake->tree.write("sys/fs/btrfs/2c8e4a61-7f3b-4d95-a0e2-6b1c9d7f3e48/devices/vda1", "");
      fake->tree.write("sys/fs/btrfs/2c8e4a61-7f3b-4d95-a0e2-6b1c9d7f3e48/devices/nvme0n1", "");
    }
    return fake;
  };
  // The second member's driver comes after those of the mounted one, and virtio_ring follows both,
  // so it is added once the root's devices have been walked. There is no "virtio" entry because
  // this host has no bus links.
  EXPECT_EQ(detect(*host(true)), (Names{"btrfs", "virtio_blk", "virtio_pci", "nvme", "virtio_ring"}));
  EXPECT_EQ(detect(*host(false)), (Names{"btrfs", "virtio_blk", "virtio_pci", "virtio_ring"}));
}

// A /usr of its own is the root's too: its file system and the devices beneath it come after the
// root's, each module once; the last mount on /usr is the one in sight.
TEST(DetectRootStorageModules, SeparateUsrAddsItsStack) {
  const std::string pci = "sys/devices/pci0000:00/0000:00:04.0", virtio = pci + "/virtio1";
  const std::string ahci = "sys/devices/pci0000:00/0000:00:17.0", scsi = ahci + "/ata1/host0/target0:0:0/0:0:0:0";
  // Lays the devices for all three cases: a virtio disk for the root and, apart from it, a volume
  // on a SATA disk that just the first case mounts. The modules of the second stack must not
  // appear unless a mount uses it.
  const auto lay = [&](const FakeHost& fake) {
    fake.mount_root("ext4", "/dev/vda1");
    fake.block("vda", virtio + "/block/vda");
    fake.block("vda1", virtio + "/block/vda/vda1");
    fake.link(virtio + "/block/vda/device", virtio);
    fake.driver(virtio, "virtio", "virtio_blk", "virtio_blk");
    fake.block("dm-0", "sys/devices/virtual/block/dm-0");
    fake.tree.write("sys/devices/virtual/block/dm-0/dm/uuid", "LVM-abc\n");
    fake.link("sys/devices/virtual/block/dm-0/slaves/sda", scsi + "/block/sda");
    // Maps the device number 254:0 to dm-0. This function makes no dev/mapper node for the volume,
    // so the number is the way to it.
    fake.link("sys/dev/block/254:0", "sys/devices/virtual/block/dm-0");
    fake.block("sda", scsi + "/block/sda");
    fake.link(scsi + "/block/sda/device", scsi);
    fake.driver(scsi, "scsi", "sd", "sd_mod");
    fake.driver(ahci, "pci", "ahci", "ahci");
  };
  {
    SCOPED_TRACE("xfs on LVM on a SATA disk");
    FakeHost fake;
    lay(fake);
    fake.add_mount("/usr", "ext4", "/dev/vda1", "8:1");  // hidden by the next
    fake.add_mount("/usr", "xfs", "/dev/mapper/vg-usr");
    // The root's stack is finished, virtio_ring included, before the one of /usr starts with xfs.
    // That is why the ring stands in the middle here and not at the end.
    EXPECT_EQ(detect(fake), (Names{"ext4", "virtio_blk", "virtio_ring", "xfs", "dm_mod", "sd_mod", "ahci"}));
  }
  {
    SCOPED_TRACE("a subvolume of the root's device");
    FakeHost fake;
    lay(fake);
    fake.add_mount("/usr", "ext4", "/dev/vda1", "8:1");
    // The type and the device are the root's own, so all that /usr would add is in the list
    // already.
    EXPECT_EQ(detect(fake), (Names{"ext4", "virtio_blk", "virtio_ring"}));
  }
  {
    SCOPED_TRACE("/usr of a type without a module, not on a device");
    FakeHost fake;
    lay(fake);
    fake.add_mount("/usr", "tmpfs", "tmpfs", "0:40");
    // tmpfs adds no module and its source is no device path. Such a /usr is passed over without an
    // error.
    EXPECT_EQ(detect(fake), (Names{"ext4", "virtio_blk", "virtio_ring"}));
  }
}

TEST(DetectRootStorageModules, MdRaidOfTwoPartitions) {
  FakeHost fake;
  fake.mount_root("ext4", "/dev/md0");
  const std::string pci = "sys/devices/pci0000:00/0000:00:17.0";
  fake.block("md0", "sys/devices/virtual/block/md0");
  fake.driver(pci, "pci", "ahci", "ahci");
  // The disks hang on two ports of one controller and use the same disk driver, so both walks end
  // in the same modules.
  const std::pair<std::string, std::string> disks[] = {
      {"sda", pci + "/ata1/host0/target0:0:0/0:0:0:0"},
      {"sdb", pci + "/ata2/host1/target1:0:0/1:0:0:0"},
  };
  for (const auto& [disk, scsi] : disks) {
    fake.block(disk, scsi + "/block/" + disk);
    fake.block(disk + "1", scsi + "/block/" + disk + "/" + disk + "1");
    // The array rests on partitions, not on whole disks, so the walk has to step from each slave
    // to its disk to reach a driver.
    fake.link("sys/devices/virtual/block/md0/slaves/" + disk + "1", scsi + "/block/" + disk + "/" + disk + "1");
    fake.link(scsi + "/block/" + disk + "/device", scsi);
    fake.driver(scsi, "scsi", "sd", "sd_mod");
  }

  // Slaves come in directory order; each partition is followed by its disk.
  const Names names = collect(fake, "md0");
  // Either disk may come first, but an order that separates a partition from its disk fails.
  // EXPECT_TRUE would print just "false", so the list is added to the message.
  EXPECT_TRUE(names == (Names{"md0", "sda1", "sda", "sdb1", "sdb"}) ||
              names == (Names{"md0", "sdb1", "sdb", "sda1", "sda"}))
      << joined(names);
  // One order is enough here: both disks yield sd_mod and ahci, and duplicates are dropped, so it
  // does not matter which slave was read first.
  EXPECT_EQ(detect(fake), (Names{"ext4", "md_mod", "sd_mod", "ahci"}));
}

// Only a uuid that starts with exactly "CRYPT-" adds dm_crypt; a lower-case prefix or a blank in
// front does not count. A missing or unreadable uuid is no error: "CRYPT-\xff" has the prefix, but
// it is not valid UTF-8 and is treated as if there were none. The device still needs dm_mod.
TEST(DetectRootStorageModules, DeviceMapperUuid) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> uuid;
    Names want;
  } cases[] = {
      {"LUKS", "CRYPT-LUKS2-abc-cryptroot", {"btrfs", "dm_mod", "dm_crypt"}},
      {"LVM volume", "LVM-Jx8b2kFq0aZc", {"btrfs", "dm_mod"}},
      {"no uuid file", std::nullopt, {"btrfs", "dm_mod"}},
      {"case differs", "crypt-LUKS2-abc", {"btrfs", "dm_mod"}},
      {"leading blank", " CRYPT-LUKS2-abc", {"btrfs", "dm_mod"}},
      {"not text", "CRYPT-\xff", {"btrfs", "dm_mod"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    fake.mount_root("btrfs", "/dev/mapper/vg-root");
    fake.tree.write("dev/dm-3", "");
    fake.link("dev/mapper/vg-root", "dev/dm-3");
    fake.block("dm-3", "sys/devices/virtual/block/dm-3");
    // Written without a closing newline, unlike the uuid in the dm-crypt test, so both forms have
    // to work.
    if (c.uuid) fake.tree.write("sys/devices/virtual/block/dm-3/dm/uuid", *c.uuid);
    EXPECT_EQ(detect(fake), c.want);
  }
}

TEST(DetectRootStorageModules, SlavesCycleEnds) {
  FakeHost fake;
  fake.mount_root("xfs", "/dev/dm-0");
  fake.block("dm-0", "sys/devices/virtual/block/dm-0");
  fake.block("dm-1", "sys/devices/virtual/block/dm-1");
  fake.link("sys/devices/virtual/block/dm-0/slaves/dm-1", "sys/devices/virtual/block/dm-1");
  fake.link("sys/devices/virtual/block/dm-1/slaves/dm-0", "sys/devices/virtual/block/dm-0");
  fake.link("sys/devices/virtual/block/dm-1/slaves/dm-1", "sys/devices/virtual/block/dm-1");

  // dm-1 names both dm-0 and itself as slaves. Both are in the visited set by then, so the walk
  // ends with two names; without the set it would recurse without end.
  EXPECT_EQ(collect(fake, "dm-0"), (Names{"dm-0", "dm-1"}));
  EXPECT_EQ(detect(fake), (Names{"xfs", "dm_mod"}));
}

// The walk reads driver links up to and including /sys/devices (or /sys for a device outside it),
// but not the subsystem link of that last directory.
TEST(DetectRootStorageModules, DriverWalkStopsAtTheDevicesRoot) {
  // From the first directory the walk climbs through mmc0 and platform to sys/devices and stops
  // there, so sys_top is not expected. The second lies outside sys/devices and climbs through
  // sys/firmware to sys, which never passes devices_top. No driver link names mmc_block, yet it is
  // expected in both cases.
  const struct {
    std::string_view device_dir;
    Names want;
  } cases[] = {
      {"sys/devices/platform/mmc0/mmc0:0001", {"f2fs", "mmc_block", "mmc_core", "sdhci", "devices_top"}},
      {"sys/firmware/card", {"f2fs", "mmc_block", "mmc_core", "firmware", "sys_top"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device_dir));
    FakeHost fake;
    fake.mount_root("f2fs", "/dev/mmcblk0");
    const std::string dir(c.device_dir);
    const std::string parent = std::filesystem::path(dir).parent_path().native();
    fake.block("mmcblk0", dir + "/block/mmcblk0");
    fake.link(dir + "/block/mmcblk0/device", dir);
    fake.driver(dir, "mmc", "mmcblk", "mmc_core");
    // The parent is sys/devices/platform/mmc0 in one case and sys/firmware in the other. Different
    // module names show which parent the walk has visited.
    fake.driver(parent, "platform", "sdhci", parent == "sys/firmware" ? "firmware" : "sdhci");
    fake.driver("sys/devices", "top", "top", "devices_top");
    // If this link were read, virtio and virtio_ring would appear in the first case's list.
    fake.subsystem("sys/devices", "virtio");
    fake.driver("sys", "top", "sys", "sys_top");
    EXPECT_EQ(detect(fake), c.want);
  }
}

TEST(DetectRootStorageModules, RootsWithoutBlockDevice) {
  // File system types are matched exactly: tmpfs, overlay, rootfs, nfs and cifs add no module,
  // while nfs4 and "Tmpfs" are taken as module names. A name that is kept is normalised, so
  // fuse-overlayfs becomes fuse_overlayfs. Sources that are no device paths, such as
  // "server:/export", are not looked up.
  const struct {
    std::string_view fstype;
    std::string_view source;
    Names want;
  } cases[] = {
      {"tmpfs", "none", {}},
      {"overlay", "overlay", {}},
      {"rootfs", "rootfs", {}},
      {"nfs", "server:/export", {}},
      {"cifs", "//server/share", {}},
      {"nfs4", "server:/export", {"nfs4"}},
      {"virtiofs", "myfs", {"virtiofs"}},
      {"Tmpfs", "none", {"Tmpfs"}},
      {"fuse-overlayfs", "fuse-overlayfs", {"fuse_overlayfs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fstype));
    FakeHost fake;
    fake.mount_root(c.fstype, c.source);
    EXPECT_EQ(detect(fake), c.want);
  }
}

TEST(DetectRootStorageModules, DevicesThatMatchNoRule) {
  {
    SCOPED_TRACE("squashfs on a loop device");
    FakeHost fake;
    fake.mount_root("squashfs", "/dev/loop0");
    fake.tree.write("dev/loop0", "");
    fake.block("loop0", "sys/devices/virtual/block/loop0");
    fake.tree.write("sys/devices/virtual/block/loop0/loop/backing_file", "/run/live/medium/filesystem.squashfs\n");
    // Neither the file system nor the loop device adds a module, although the device is found in
    // sysfs.
    EXPECT_EQ(detect(fake), Names{});
  }
  {
    SCOPED_TRACE("/dev/root unknown to the host");
    FakeHost fake;
    fake.mount_root("ext4", "/dev/root");
    // A source that the host has no device for is not an error: the file system's module is still
    // reported, with nothing from devices.
    EXPECT_EQ(detect(fake), Names{"ext4"});
  }
  {
    SCOPED_TRACE("/dev/ itself");
    FakeHost fake;
    // The path has the /dev/ prefix but no name behind it. It leads to no device and passes
    // quietly, whereas "/dev/.." is an error in the table of errors below.
    fake.mount_root("ext4", "/dev/");
    fake.tree.mkdir("dev");
    EXPECT_EQ(detect(fake), Names{"ext4"});
  }
}

// A table that is missing, is a directory or is a dangling link means that nothing can be found,
// and detect() also checks that no error is returned. A table that can be read but has no root
// line is an error instead.
TEST(DetectRootStorageModules, MissingMountTableIsNoFinding) {
  FakeHost missing;
  FakeHost directory;
  directory.tree.mkdir("proc/self/mountinfo");
  FakeHost dangling;
  dangling.tree.symlink("proc/self/mountinfo", "../nowhere");
  for (const FakeHost* fake : {&missing, &directory, &dangling}) EXPECT_EQ(detect(*fake), Names{});
}

TEST(DetectRootStorageModules, Errors) {
  // The messages show paths as the host would see them, without the directory of the fake tree: a
  // link to ".." from dev is "/". A name that is not valid UTF-8 is shown with the replacement
  // character, the bytes ef bf bd. An error from the /usr mount says so in front; in that case the
  // root's own /dev/vda passes although the host does not have it.
  const struct {
    std::string_view name;
    std::string_view mountinfo;
    std::string_view link_to;  // if set, dev/disk links here
    std::string_view want;
  } cases[] = {
      {"mount table not text", "29 1 8:2 / / rw - ext4 /dev/sd\xff rw\n", "",
       "read /proc/self/mountinfo: stream did not contain valid UTF-8"},
      {"no root mount", "29 1 8:2 / /home rw - ext4 /dev/sda3 rw\n", "",
       "root mount not found in /proc/self/mountinfo"},
      {"device path ends in ..", "29 1 8:2 / / rw - ext4 /dev/.. rw\n", "",
       "invalid block device path /dev/.."},
      {"device resolves to /", "29 1 8:2 / / rw - ext4 /dev/disk rw\n", "..", "invalid block device path /"},
      {"device name not text", "29 1 8:2 / / rw - ext4 /dev/disk rw\n", "sd\xff",
       "invalid block device path /dev/sd\xef\xbf\xbd"},
      {"/usr device path ends in ..", "29 1 8:2 / / rw - ext4 /dev/vda rw\n31 29 8:3 / /usr rw - xfs /dev/.. rw\n", "",
       "the /usr mount: invalid block device path /dev/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fake;
    fake.tree.write("proc/self/mountinfo", c.mountinfo);
    if (!c.link_to.empty()) {
      // The link's target has to exist for the path to resolve to it. ".." is there already, being
      // the parent of dev.
      if (c.link_to != "..") fake.tree.write("dev/" + std::string(c.link_to), "");
      fake.tree.symlink("dev/disk", c.link_to);
    }
    EXPECT_EQ(error_chain(detect_root_storage_modules(fake.host())), c.want);
  }
}

// The machine running the tests: detection must finish, with a finding or a legitimate error.
TEST(DetectRootStorageModules, ThisHost) {
  // The result depends on the machine, so a success is just printed. A failure must be one of the
  // kinds that a strange but valid host can cause.
  const auto found = detect_root_storage_modules(HostRoot("/"));
  if (found) {
    std::cout << "root/storage modules of this host: [" << joined(*found) << "]\n";
    return;
  }
  const std::string& message = found.error().message();
  std::cout << "detection on this host failed: " << found.error().chain() << "\n";
  // The outermost message is compared and not the whole chain, because the cause behind a failed
  // read differs between systems. The device path varies too, so that message is matched by its
  // beginning.
  EXPECT_TRUE(message == "read /proc/self/mountinfo" || message == "root mount not found in /proc/self/mountinfo" ||
              message.starts_with("invalid block device path "))
      << found.error().chain();
}

}  // namespace
}  // namespace tovrel
