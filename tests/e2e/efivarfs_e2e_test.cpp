// efivarfs in a host image, through the built binary, for the init's read of systemd's
// HibernateLocation EFI variable: a host that booted through EFI (it has /sys/firmware/efi) gets
// the module first in the load list; a BIOS host does not, nor an EFI host whose initramfs-tools
// configuration names the resume device, whose image never reads the variable.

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

TEST(EfivarfsE2e, AnEfiHostsImageCarriesEfivarfsFirst) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime reads its options and threads in the real /proc";
#endif
  const auto stock = testing::stock_modules();
  if (!stock) GTEST_SKIP() << stock.error();
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  const std::string& kver = stock->version;

  struct Case {
    const char* name;
    bool efi;             // the host has /sys/firmware/efi
    std::string resume;   // its /etc/initramfs-tools/conf.d/resume, if any
    bool efivarfs;
  };
  const Case cases[] = {
      {"EfiHost", true, "", true},
      {"BiosHost", false, "", false},
      {"EfiHostWithInitramfsToolsResume", true, "RESUME=UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree t;
    t.write("share/init", "#!/bin/init\n", 0700);
    testing::write_minimal_backend(t.path("share/backends"));
    // The root: ext4 on vda1.
    t.write("proc/self/mountinfo", "29 1 254:17 / / rw,relatime - ext4 /dev/vda1 rw\n");
    t.mkdir("sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda/vda1");
    t.symlink("sys/class/block/vda", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
    t.symlink("sys/class/block/vda1", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda/vda1");
    t.symlink("sys/dev/block/254:17", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda/vda1");
    if (c.efi) t.mkdir("sys/firmware/efi/efivars");
    t.mkdir("etc");
    if (!c.resume.empty()) t.write("etc/initramfs-tools/conf.d/resume", c.resume);
    t.mkdir("work");

    testing::HostBinds binds;
    binds.lib_modules = stock->lib_modules;
    binds.share_tovrel = t.path("share");
    binds.proc = t.path("proc");
    binds.sys = t.path("sys");
    binds.etc = t.path("etc");
    const auto r = testing::run_tovrel(binds, t.path("work"), {kver, "--no-default-modules"},
                                       {{"TOVREL_BACKEND_DIR", t.path("share/backends").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;

    const auto archive = testing::zstd_decompress(t.path("work/initramfs-linux-" + kver + ".img"));
    ASSERT_TRUE(archive);
    const auto records = testing::read_newc(*archive);
    ASSERT_TRUE(records);
    const auto files = testing::newc_by_name(*records);
    const std::string modules = files.at("etc/initramfs/modules.load").data;
    const std::string efivarfs = "/lib/modules/" + kver + "/kernel/fs/efivarfs/efivarfs.ko\n";
    if (c.efivarfs) {
      EXPECT_TRUE(modules.starts_with(efivarfs)) << modules;
      EXPECT_TRUE(files.contains("lib/modules/" + kver + "/kernel/fs/efivarfs/efivarfs.ko"));
    } else {
      EXPECT_EQ(modules.find("efivarfs"), std::string::npos) << modules;
    }
    // The root's modules come all the same.
    EXPECT_NE(modules.find("/fs/ext4/ext4.ko\n"), std::string::npos) << modules;
  }
}

}  // namespace
}  // namespace tovrel
