/*
 * Builds a sysfs tree in a temporary directory and compares the /dev names that device_links()
 * derives from it with the expected ones, for disks on several buses, their partitions and device
 * mapper volumes. The helper lays down a device's own directory and its class link; the test adds
 * what sits higher up, such as a controller's model or a port number. The tree is complete before
 * the first lookup.
 */
#include "init/device_links.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/text.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using testing::TempTree;

// A block device `name` at sys/devices/<dir>/<name> with the attribute files `files`, linked
// from sys/class/block as the kernel links it.
void device(const TempTree& t, const std::string& dir, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& files = {}) {
  const std::string at = "sys/devices/" + dir + "/" + name;
  // The number is 8:0 for all of them, so the expected names cannot hang on it.
  t.write(at + "/dev", "8:0\n");
  for (const auto& [file, content] : files) t.write(at + "/" + file, content);
  t.symlink("sys/class/block/" + name, "../../devices/" + dir + "/" + name);
}

// Fills with blanks up to `width`, like the fixed-width model and serial of an ATA disk; a longer
// text would be cut.
std::string padded(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

TEST(DeviceLinks, WhatUdevWouldNameEachDevice) {
  TempTree t;
  const std::string virtio = "pci0000:00/0000:00:04.0/virtio1/block";
  device(t, virtio, "vda", {{"serial", "root disk\n"}});
  // The partition's directory lies inside its disk's and has no serial of its own: the name is the
  // disk's, root_disk, with -part1 from the number in `partition`.
  device(t, virtio + "/vda", "vda1", {{"partition", "1\n"}});
  device(t, "pci0000:00/0000:00:03.0/virtio0/block", "vdb");  // no serial
  const std::string nvme = "pci0000:00/0000:00:05.0/nvme/nvme0";
  t.write("sys/devices/" + nvme + "/model", "QEMU NVMe Ctrl                          \n");
  t.write("sys/devices/" + nvme + "/serial", "deadbeef            \n");
  // The namespace number 1 shows up twice: as _1 after the serial and as -nvme-1 in the path.
  device(t, nvme, "nvme0n1", {{"nsid", "1\n"}, {"wwid", "eui.0000000001000000e4d25c00\n"}});
  // Resolves from nvme0n1 to nvme0, the directory that holds the model and serial.
  t.symlink("sys/devices/" + nvme + "/nvme0n1/device", "..");
  device(t, nvme + "/nvme0n1", "nvme0n1p2", {{"partition", "2\n"}});
  // An AHCI disk: the kernel's ATA layer names it by model and serial.
  const std::string ata = "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0";
  // The 27 blanks that pad the 13 characters of the model come out as one underscore, and those
  // after the serial vanish: ata-QEMU_HARDDISK_QM00005.
  t.write("sys/devices/" + ata + "/wwid", "t10.ATA     " + padded("QEMU HARDDISK", 40) + padded("QM00005", 20) + "\n");
  // ata-3 in the path agrees with this port number, not with the SCSI host, which is 2.
  t.write("sys/class/ata_port/ata3/port_no", "3\n");
  device(t, ata + "/block", "sda");
  t.symlink("sys/devices/" + ata + "/block/sda/device", "../../../2:0:0:0");
  device(t, ata + "/block/sda", "sda2", {{"partition", "2\n"}});
  // virtio-scsi, whose second host is counted from its first; a disk with a world wide name.
  const std::string scsi = "pci0000:00/0000:00:06.0/virtio2/host4/target4:0:1:0/4:0:1:0";
  // With host3 beside it, host4 counts as 4 - 3 = 1, so 4:0:1:0 becomes scsi-1:0:1:0.
  t.mkdir("sys/devices/pci0000:00/0000:00:06.0/virtio2/host3");
  t.write("sys/devices/" + scsi + "/wwid", "naa.5000c50015ea71ad\n");
  device(t, scsi + "/block", "sdb");
  t.symlink("sys/devices/" + scsi + "/block/sdb/device", "../../../4:0:1:0");
  // A USB disk: udev's names come from what the device answers, not read here.
  device(t, "pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0/host5/target5:0:0/5:0:0:0/block", "sdc");
  // In the mapper name a doubled hyphen stands for one within the group's name, and a single one
  // parts group from volume: debian--vg-root is volume root of group debian-vg.
  device(t, "virtual/block", "dm-0", {{"dm/name", "debian--vg-root\n"}, {"dm/uuid", "LVM-Jx8b2kFqRl7Lr0uK\n"}});
  device(t, "virtual/block", "dm-1", {{"dm/name", "cryptroot\n"}, {"dm/uuid", "CRYPT-LUKS2-ae24-cryptroot\n"}});
  device(t, "virtual/block", "dm-2", {{"dm/name", "vg-pool_tdata\n"}, {"dm/uuid", "LVM-Jx8b2kFq-tdata\n"}});
  device(t, "virtual/block", "loop0");

  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"vda", "/dev/disk/by-id/virtio-root_disk /dev/disk/by-path/pci-0000:00:04.0 "
              "/dev/disk/by-path/virtio-pci-0000:00:04.0"},
      {"vda1", "/dev/disk/by-id/virtio-root_disk-part1 /dev/disk/by-path/pci-0000:00:04.0-part1 "
               "/dev/disk/by-path/virtio-pci-0000:00:04.0-part1"},
      {"vdb", "/dev/disk/by-path/pci-0000:00:03.0 /dev/disk/by-path/virtio-pci-0000:00:03.0"},
      {"nvme0n1", "/dev/disk/by-id/nvme-QEMU_NVMe_Ctrl_deadbeef /dev/disk/by-id/nvme-QEMU_NVMe_Ctrl_deadbeef_1 "
                  "/dev/disk/by-id/nvme-eui.0000000001000000e4d25c00 /dev/disk/by-path/pci-0000:00:05.0-nvme-1"},
      {"nvme0n1p2", "/dev/disk/by-id/nvme-QEMU_NVMe_Ctrl_deadbeef-part2 "
                    "/dev/disk/by-id/nvme-QEMU_NVMe_Ctrl_deadbeef_1-part2 "
                    "/dev/disk/by-id/nvme-eui.0000000001000000e4d25c00-part2 "
                    "/dev/disk/by-path/pci-0000:00:05.0-nvme-1-part2"},
      {"sda", "/dev/disk/by-id/ata-QEMU_HARDDISK_QM00005 /dev/disk/by-path/pci-0000:00:1f.2-ata-3.0 "
              "/dev/disk/by-path/pci-0000:00:1f.2-ata-3"},
      {"sda2", "/dev/disk/by-id/ata-QEMU_HARDDISK_QM00005-part2 /dev/disk/by-path/pci-0000:00:1f.2-ata-3.0-part2 "
               "/dev/disk/by-path/pci-0000:00:1f.2-ata-3-part2"},
      {"sdb", "/dev/disk/by-id/wwn-0x5000c50015ea71ad /dev/disk/by-path/pci-0000:00:06.0-scsi-1:0:1:0"},
      {"sdc", ""},
      {"dm-0", "/dev/mapper/debian--vg-root /dev/debian-vg/root /dev/disk/by-id/dm-name-debian--vg-root "
               "/dev/disk/by-id/dm-uuid-LVM-Jx8b2kFqRl7Lr0uK"},
      {"dm-1", "/dev/mapper/cryptroot /dev/disk/by-id/dm-name-cryptroot /dev/disk/by-id/dm-uuid-CRYPT-LUKS2-ae24-cryptroot"},
      // LVM's hidden volumes get no /dev/<vg> name.
      {"dm-2", "/dev/mapper/vg-pool_tdata /dev/disk/by-id/dm-name-vg-pool_tdata /dev/disk/by-id/dm-uuid-LVM-Jx8b2kFq-tdata"},
      {"loop0", ""},
      {"nosuch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined into one string, so the order of the names counts too; a device without names, or one
    // that sysfs lacks, gives an empty string.
    EXPECT_EQ(join(device_links(t.root().native(), c.name), " "), c.want);
  }
}

}  // namespace
}  // namespace tovrel::init
