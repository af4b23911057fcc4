#include "init/device_modaliases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "init/load_order.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using Strings = std::vector<std::string>;
using tovrel::testing::TempTree;

LoadItem module(const std::string& name, Strings depends, Strings aliases) {
  ModuleInfo info;
  info.depends = std::move(depends);
  info.aliases = std::move(aliases);
  return {"/lib/modules/6.1.0/kernel/" + name + ".ko", name, std::move(info)};
}

// A virtual machine with one virtio disk, a USB controller with nothing plugged in and a
// keyboard port, as sysfs lays it out: the devices under sys/devices, each bus listing its own
// as links to them; two devices that show the same modalias; a bus device without one; a
// listing entry whose link leads nowhere; and devices on no bus (CPU, DMI), which are not read.
void write_machine(const TempTree& t) {
  const auto device = [&](const std::string& bus, const std::string& dir, const std::string& alias) {
    if (!alias.empty()) t.write("sys/devices/" + dir + "/modalias", alias + "\n");
    t.mkdir("sys/devices/" + dir);
    const std::string name = dir.substr(dir.rfind('/') + 1);
    t.symlink("sys/bus/" + bus + "/devices/" + name, "../../../devices/" + dir);
  };
  device("pci", "pci0000:00/0000:00:04.0", "pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00");
  device("virtio", "pci0000:00/0000:00:04.0/virtio1", "virtio:d00000002v00001AF4");
  device("pci", "pci0000:00/0000:00:05.0", "pci:v00001B36d0000000Dsv00001AF4sd00001100bc0Csc03i30");
  device("serio", "platform/i8042/serio0", "serio:ty06pr00id00ex00");
  device("serio", "platform/i8042/serio1", "serio:ty06pr00id00ex00");
  device("platform", "platform/i8042", "");
  t.symlink("sys/bus/pci/devices/0000:00:06.0", "../../../devices/pci0000:00/0000:00:06.0");
  t.write("sys/devices/system/cpu/modalias", "cpu:type:x86,ven0000fam0006mod003F:feature:,0000,0094\n");
  t.write("sys/devices/virtual/dmi/id/modalias", "dmi:bvnSeaBIOS:bvr1.16.2:svnQEMU:pnStandardPC\n");
}

TEST(DeviceModaliases, EveryBusDeviceOnce) {
  TempTree t;
  write_machine(t);
  Strings found = device_modaliases(t.root().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Strings{"pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00",
                            "pci:v00001B36d0000000Dsv00001AF4sd00001100bc0Csc03i30", "serio:ty06pr00id00ex00",
                            "virtio:d00000002v00001AF4"}));
}

TEST(DeviceModaliases, NothingWithoutSysfs) {
  TempTree t;
  EXPECT_EQ(device_modaliases(t.root().string()), Strings{});
  t.write("sys/bus", "not a directory\n");
  EXPECT_EQ(device_modaliases(t.root().string()), Strings{});
}

// What the init loads on that machine from a generic image's list, once the root is known to be
// ext4: the virtio disk's chain, the USB controller's driver and the keyboard's, and ext4; no
// NVMe, SATA or USB storage driver, and no other file system.
TEST(DeviceModaliases, PickTheDriversOfTheMachine) {
  TempTree t;
  write_machine(t);
  LoadOrder order({
      module("ahci", {}, {"pci:v*d*sv*sd*bc01sc06i01*"}),
      module("nvme_core", {}, {}),
      module("nvme", {"nvme_core"}, {"pci:v*d*sv*sd*bc01sc08i02*"}),
      module("virtio_ring", {}, {}),
      module("virtio", {}, {}),
      module("virtio_pci", {"virtio_ring", "virtio"}, {"pci:v00001AF4d*sv*sd*bc*sc*i*"}),
      module("virtio_blk", {"virtio", "virtio_ring"}, {"virtio:d00000002v*"}),
      module("usbcore", {}, {}),
      module("xhci_hcd", {"usbcore"}, {}),
      module("xhci_pci", {"xhci_hcd", "usbcore"}, {"pci:v*d*sv*sd*bc0Csc03i30*"}),
      module("usb_storage", {"usbcore"}, {"usb:v*p*d*dc*dsc*dp*ic08isc06ip50in*"}),
      module("atkbd", {}, {"serio:ty06pr*id*ex*"}),
      module("crc32c_intel", {}, {"cpu:type:x86,ven*fam*mod*:feature:*0094*"}),
      module("xfs", {}, {"fs-xfs"}),
      module("jbd2", {}, {}),
      module("ext4", {"jbd2"}, {"fs-ext4"}),
  });
  for (const auto& alias : device_modaliases(t.root().string())) order.add_device(alias);
  order.add_fs_type("ext4");
  Strings loaded;
  while (const auto next = order.next()) {
    loaded.push_back(order.item(*next).name);
    order.mark_done(*next);
  }
  EXPECT_EQ(loaded, (Strings{"virtio_ring", "virtio", "virtio_pci", "virtio_blk", "usbcore", "xhci_hcd", "xhci_pci",
                             "atkbd", "jbd2", "ext4"}));
}

}  // namespace
}  // namespace tovrel::init
