// Host detection of a /usr mounted on its own, through the built binary: on a fixture host whose
// root is ext4 on a virtio disk and whose /usr is xfs on an LV in a LUKS mapping on a second
// disk, the image gets what /usr needs to be mounted before the switch: the xfs, device-mapper
// and dm-crypt modules (with what modprobe says they need: the kernel's own tree is the oracle),
// the LVM and LUKS layers with their programs, and the crypttab line of /usr's mapping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/backend_archive.h"
#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsrUuid = "5e2a90a9-86be-4745-bac6-4b86bb685622";

TEST(UsrDetectionE2e, SeparateUsrOnLvmOnLuksBringsItsModulesAndLayers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime reads its options and threads in the real /proc";
#endif
  const auto stock = testing::stock_modules();
  if (!stock) GTEST_SKIP() << stock.error();
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  const std::string& kver = stock->version;

  testing::TempTree t;
  t.write("share/init", "#!/bin/init\n", 0700);
  testing::write_minimal_backend(t.path("share/backends"));
  // The root: ext4 on vda1. /usr: xfs on the LV vg-usr (dm-1, 254:1) in the LUKS mapping
  // cryptusr (dm-0) over vdb.
  t.write("proc/self/mountinfo",
          "29 1 254:17 / / rw,relatime - ext4 /dev/vda1 rw\n"
          "30 29 0:5 / /dev rw - devtmpfs udev rw\n"
          "31 29 254:1 / /usr rw,relatime - xfs /dev/mapper/vg-usr rw\n");
  const std::string virtio = "sys/devices/pci0000:00/0000:00:04.0/virtio1", virtio2 = "sys/devices/pci0000:00/0000:00:05.0/virtio2";
  const std::string dm0 = "sys/devices/virtual/block/dm-0", dm1 = "sys/devices/virtual/block/dm-1";
  t.mkdir(virtio + "/block/vda/vda1");
  t.mkdir(virtio2 + "/block/vdb");
  t.symlink("sys/class/block/vda", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
  t.symlink("sys/class/block/vda1", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda/vda1");
  t.symlink("sys/class/block/vdb", "../../devices/pci0000:00/0000:00:05.0/virtio2/block/vdb");
  t.symlink("sys/dev/block/254:17", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda/vda1");
  t.write(dm0 + "/dm/uuid", "CRYPT-LUKS2-5e2a90a986be4745bac64b86bb685622-cryptusr\n");
  t.write(dm0 + "/dm/name", "cryptusr\n");
  t.write(dm1 + "/dm/uuid", "LVM-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");
  t.write(dm1 + "/dm/name", "vg-usr\n");
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.symlink("sys/class/block/dm-1", "../../devices/virtual/block/dm-1");
  t.symlink("sys/dev/block/254:1", "../../devices/virtual/block/dm-1");
  t.symlink(dm1 + "/slaves/dm-0", "../../dm-0");
  t.symlink(dm0 + "/slaves/vdb", "../../../pci0000:00/0000:00:05.0/virtio2/block/vdb");
  // Another LUKS device of the host, which the boot does not need.
  t.write("etc/crypttab", "cryptusr UUID=" + std::string(kUsrUuid) +
                              " none luks,discard\ncrypthome UUID=0b3c0b3c-0000-4000-8000-000000000001 none luks\n");
  t.mkdir("etc-lvm");
  t.write("tovrel.conf", "keymap = none\n");
  t.mkdir("work");

  testing::HostBinds binds;
  binds.lib_modules = stock->lib_modules;
  binds.share_tovrel = t.path("share");
  binds.proc = t.path("proc");
  binds.sys = t.path("sys");
  binds.etc = t.path("etc");
  binds.etc_lvm = t.path("etc-lvm");
  const auto r = testing::run_tovrel(binds, t.path("work"), {kver, "--no-default-modules"},
                                     {{"TOVREL_BACKEND_DIR", t.path("share/backends").string()},
                                      {"TOVREL_CONFIG", t.path("tovrel.conf").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("auto-detected root/storage modules: ext4, virtio_blk, virtio_ring, xfs, dm_mod, dm_crypt\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("auto-detected storage layers: lvm, luks\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning: failed"), std::string::npos) << r.err;

  const auto archive = testing::zstd_decompress(t.path("work/initramfs-linux-" + kver + ".img"));
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  const auto files = testing::newc_by_name(*records);
  EXPECT_EQ(files.at("etc/crypttab").data, "cryptusr UUID=" + std::string(kUsrUuid) + " none luks,discard\n");
  EXPECT_EQ(files.at("etc/initramfs/storage").data, "lvm luks\n");
  const std::string modules = files.at("etc/initramfs/modules.load").data;
  for (const std::string module : {"/fs/xfs/xfs.ko", "/md/dm-mod.ko", "/md/dm-crypt.ko", "/fs/ext4/ext4.ko"}) {
    EXPECT_NE(modules.find(module + "\n"), std::string::npos) << module << " not in\n" << modules;
  }
  for (const std::string program : {"usr/sbin/lvm", "usr/sbin/cryptsetup"}) {
    bool found = files.contains(program) || files.contains("sbin/" + program.substr(9));
    EXPECT_TRUE(found) << program;
  }
}

}  // namespace
}  // namespace tovrel
