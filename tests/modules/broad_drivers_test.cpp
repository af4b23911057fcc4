#include "modules/broad_drivers.h"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// One small tree with a module of each kind that the selection tells apart.
TEST(BroadDriverPaths, TakesDeviceDriversOfTheStorageDirsOffTheNetwork) {
  const std::string_view dep =
      "kernel/drivers/ata/libata.ko:\n"
      "kernel/drivers/ata/ata_piix.ko: kernel/drivers/ata/libata.ko\n"
      "kernel/drivers/ata/pata_legacy.ko: kernel/drivers/ata/libata.ko\n"
      "kernel/drivers/scsi/scsi_debug.ko:\n"
      "kernel/drivers/scsi/sd_mod.ko.zst:\n"
      "kernel/drivers/scsi/bnx2fc/bnx2fc.ko: kernel/drivers/scsi/libfc/libfc.ko\n"
      "kernel/drivers/scsi/libfc/libfc.ko: kernel/drivers/net/ethernet/broadcom/cnic.ko\n"
      "kernel/drivers/net/ethernet/broadcom/cnic.ko:\n"
      "kernel/drivers/block/floppy.ko:\n"
      "kernel/drivers/usb/host/ehci-pci.ko: kernel/drivers/usb/host/ehci-hcd.ko\n"
      "kernel/drivers/usb/host/ehci-hcd.ko:\n"
      "kernel/drivers/net/ethernet/intel/e1000/e1000.ko:\n"
      "kernel/drivers/pci/controller/vmd.ko:\n"
      "kernel/drivers/input/misc/pcspkr.ko:\n";
  const std::string_view aliases =
      "# Aliases extracted from modules themselves.\n"
      "alias pci:v00008086d00007010sv*sd*bc*sc*i* ata_piix\n"
      "alias pata_winbond pata_legacy\n"
      "alias scsi:t-0x00* sd_mod\n"
      "alias fcoe:v* bnx2fc\n"
      "alias block-major-2-* floppy\n"
      "alias pnp:dPNP0700* floppy\n"
      "alias pci:v*d*sv*sd*bc0Csc03i20* ehci_pci\n"
      "alias pci:v00008086d0000100Esv*sd*bc*sc*i* e1000\n"
      "alias platform:pcspkr pcspkr\n"
      "alias devname:cpu/microcode ehci_hcd\n";
  auto graph = ModuleGraph::parse("/lib/modules/6.1.0", dep, std::nullopt);
  ASSERT_TRUE(graph);
  const std::vector<std::string> expected = {
      "kernel/drivers/ata/ata_piix.ko", "kernel/drivers/scsi/sd_mod.ko.zst", "kernel/drivers/usb/host/ehci-pci.ko",
      "kernel/drivers/pci/controller/vmd.ko"};
  EXPECT_EQ(broad_driver_paths(*graph, aliases), expected);
  EXPECT_EQ(broad_driver_paths(*graph, ""), std::vector<std::string>{"kernel/drivers/pci/controller/vmd.ko"});
}

}  // namespace
}  // namespace tovrel
