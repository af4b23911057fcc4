// network = yes through the built binary on Debian 12's stock kernel: an image made for a fixture
// host carries the drivers of the host's NICs (found through its sysfs) and of the bus beneath
// them; a generic image carries the common NICs' drivers. Both tell the init to ask DHCP when the
// kernel command line has no ip=. The kernel's own module tree is the oracle for which drivers
// it has.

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

class NetworkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer runtime reads its options and threads in the real /proc";
#endif
    const char* fixtures = std::getenv("TOVREL_KERNEL_FIXTURES");
    if (!fixtures || !*fixtures) GTEST_SKIP() << "TOVREL_KERNEL_FIXTURES is not set (see tests/e2e/prepare-kernel-fixtures)";
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    std::ifstream(fs::path(fixtures) / "kver") >> kver_;
    ASSERT_FALSE(kver_.empty());
    modules_ = fs::path(fixtures) / "plain/lib/modules";
    t_.write("share/init", "#!/bin/init\n", 0700);
    testing::write_minimal_backend(t_.path("share/backends"));
    t_.mkdir("work");
  }

  // The image's files, made with `config` and `options`; the build's standard error in `err`.
  std::map<std::string, testing::NewcRecord> build(const std::string& config, const std::vector<std::string>& options,
                                                   std::string& err) {
    t_.write("tovrel.conf", config);
    testing::HostBinds binds;
    binds.lib_modules = modules_;
    binds.share_tovrel = t_.path("share");
    binds.proc = t_.path("proc");
    binds.sys = t_.path("sys");
    std::vector<std::string> args = {kver_, "--no-default-modules"};
    args.insert(args.end(), options.begin(), options.end());
    const auto r = testing::run_tovrel(binds, t_.path("work"), args,
                                       {{"TOVREL_BACKEND_DIR", t_.path("share/backends").string()},
                                        {"TOVREL_CONFIG", t_.path("tovrel.conf").string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    err = r.err;
    const auto archive = testing::zstd_decompress(t_.path("work/initramfs-linux-" + kver_ + ".img"));
    EXPECT_TRUE(archive);
    if (!archive) return {};
    const auto records = testing::read_newc(*archive);
    EXPECT_TRUE(records);
    return records ? testing::newc_by_name(*records) : std::map<std::string, testing::NewcRecord>{};
  }

  // Whether the kernel ships module `name` (as modules.dep names its file).
  bool kernel_has(const std::string& name) const {
    std::ifstream dep(modules_ / kver_ / "modules.dep");
    for (std::string line; std::getline(dep, line);) {
      const std::string path = line.substr(0, line.find(':'));
      const std::string file = path.substr(path.rfind('/') + 1);
      if (file.substr(0, file.find(".ko")) == name) return true;
    }
    return false;
  }

  std::string kver_;
  fs::path modules_;
  testing::TempTree t_;
};

TEST_F(NetworkE2e, HostImageBringsTheDriversOfTheHostsNics) {
  // The root: ext4 on vda. eth0: an e1000 on PCI; eth1: virtio_net on virtio-pci; lo: none.
  t_.write("proc/self/mountinfo", "29 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n");
  t_.mkdir("sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
  t_.symlink("sys/class/block/vda", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
  t_.symlink("sys/dev/block/254:0", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
  t_.symlink("sys/class/net/lo", "../../devices/virtual/net/lo");
  t_.mkdir("sys/devices/virtual/net/lo");
  t_.symlink("sys/class/net/eth0", "../../devices/pci0000:00/0000:00:02.0/net/eth0");
  t_.symlink("sys/devices/pci0000:00/0000:00:02.0/net/eth0/device", "../../../0000:00:02.0");
  t_.symlink("sys/devices/pci0000:00/0000:00:02.0/driver", "../../../bus/pci/drivers/e1000");
  t_.symlink("sys/bus/pci/drivers/e1000/module", "../../../../module/e1000");
  t_.symlink("sys/class/net/eth1", "../../devices/pci0000:00/0000:00:03.0/virtio0/net/eth1");
  t_.symlink("sys/devices/pci0000:00/0000:00:03.0/virtio0/net/eth1/device", "../../../virtio0");
  t_.symlink("sys/devices/pci0000:00/0000:00:03.0/virtio0/driver", "../../../../bus/virtio/drivers/virtio_net");
  t_.symlink("sys/bus/virtio/drivers/virtio_net/module", "../../../../module/virtio_net");
  t_.symlink("sys/devices/pci0000:00/0000:00:03.0/driver", "../../../bus/pci/drivers/virtio-pci");
  t_.symlink("sys/bus/pci/drivers/virtio-pci/module", "../../../../module/virtio_pci");
  for (const char* module : {"e1000", "virtio_net", "virtio_pci"}) t_.mkdir("sys/module/" + std::string(module));

  std::string err;
  const auto files = build("network = yes\n", {}, err);
  EXPECT_NE(err.find("auto-detected network modules: e1000, virtio_net, virtio_pci\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
  ASSERT_TRUE(files.contains("etc/initramfs/modules.load"));
  const std::string modules = files.at("etc/initramfs/modules.load").data;
  for (const std::string module : {"/intel/e1000/e1000.ko", "/net/virtio_net.ko", "/virtio/virtio_pci.ko"}) {
    EXPECT_NE(modules.find(module + "\n"), std::string::npos) << module << " not in\n" << modules;
  }
  // Only the host's.
  EXPECT_EQ(modules.find("/e1000e.ko"), std::string::npos) << modules;
  ASSERT_TRUE(files.contains("etc/initramfs/network"));
  EXPECT_EQ(files.at("etc/initramfs/network").data, "dhcp\n");
}

TEST_F(NetworkE2e, GenericImageBringsTheCommonNicDriversTheKernelHas) {
  t_.mkdir("proc");
  t_.mkdir("sys");
  std::string err;
  const auto files = build("network = yes\n", {"--no-auto-root-modules"}, err);
  EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
  ASSERT_TRUE(files.contains("etc/initramfs/modules.load"));
  const std::string modules = files.at("etc/initramfs/modules.load").data;
  for (const std::string module : {"virtio_net", "e1000", "e1000e", "igb", "igc", "ixgbe", "r8169", "tg3", "bnx2",
                                   "bnxt_en", "vmxnet3", "xen-netfront", "ena"}) {
    SCOPED_TRACE(module);
    ASSERT_TRUE(kernel_has(module));
    EXPECT_NE(modules.find("/" + module + ".ko\n"), std::string::npos) << modules;
  }
  EXPECT_EQ(files.at("etc/initramfs/network").data, "dhcp\n");

  // Without the key: none of them, and no word to the init.
  const auto plain = build("", {"--no-auto-root-modules"}, err);
  EXPECT_EQ(plain.at("etc/initramfs/modules.load").data, "");
  EXPECT_FALSE(plain.contains("etc/initramfs/network"));
}

}  // namespace
}  // namespace tovrel
