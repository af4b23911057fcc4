// The built binary reads the host once per run: on a host whose root is LVM on LUKS, with
// detection on and `storage = luks lvm`, strace (the oracle) sees the mount table, the host's
// crypttab and the devices beneath the root opened once each, however many stages want them.

#include <gtest/gtest.h>

#include <sstream>

#include "support/backend_archive.h"
#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

constexpr std::string_view kUuid = "ae2490a9-86be-4745-bac6-4b86bb685622";

// The number of open calls of `strace`'s log that opened `path`.
int opens_of(const std::string& strace, const std::string& path) {
  int count = 0;
  std::istringstream lines(strace);
  for (std::string line; std::getline(lines, line);) {
    const bool open_call = line.starts_with("open(") || line.starts_with("openat(");
    if (open_call && line.find("\"" + path + "\"") != std::string::npos && line.find(" = -1 ") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST(HostReadsE2e, EachHostFileOfTheStorageLayersIsOpenedOnce) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime reads its options and threads in the real /proc";
#endif
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  testing::TempTree t;
  t.write("modules/6.1.0/modules.dep", "");
  t.write("share/init", "#!/bin/init\n", 0700);
  testing::write_minimal_backend(t.path("share/backends"));
  // The root: ext4 on the LV vg-root (dm-1, 254:1) in the LUKS mapping cryptroot (dm-0) over vda.
  t.write("proc/self/mountinfo", "29 1 254:1 / / rw,relatime - ext4 /dev/mapper/vg-root rw\n");
  const std::string dm0 = "sys/devices/virtual/block/dm-0", dm1 = "sys/devices/virtual/block/dm-1",
                    vda = "sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
  t.write(dm0 + "/dm/uuid", "CRYPT-LUKS2-ae2490a986be4745bac64b86bb685622-cryptroot\n");
  t.write(dm0 + "/dm/name", "cryptroot\n");
  t.write(dm1 + "/dm/uuid", "LVM-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");
  t.write(dm1 + "/dm/name", "vg-root\n");
  t.mkdir(vda);
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.symlink("sys/class/block/dm-1", "../../devices/virtual/block/dm-1");
  t.symlink("sys/class/block/vda", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
  t.symlink("sys/dev/block/254:1", "../../devices/virtual/block/dm-1");
  t.symlink(dm1 + "/slaves/dm-0", "../../dm-0");
  t.symlink(dm0 + "/slaves/vda", "../../../pci0000:00/0000:00:04.0/virtio1/block/vda");
  t.write("etc/crypttab", "cryptroot UUID=" + std::string(kUuid) + " none luks\n");
  t.mkdir("etc-lvm");
  t.write("tovrel.conf", "storage = luks lvm\nkeymap = none\n");
  t.mkdir("work");

  testing::HostBinds binds;
  binds.lib_modules = t.path("modules");
  binds.share_tovrel = t.path("share");
  binds.proc = t.path("proc");
  binds.sys = t.path("sys");
  binds.etc = t.path("etc");
  binds.etc_lvm = t.path("etc-lvm");
  // The binary runs under strace, inside the namespace where the fixtures are bound.
  const std::string log = t.path("strace.log").string();
  binds.before = "set -- strace -qq -e trace=open,openat -o '" + log + "' \"$@\"";
  const auto r = testing::run_tovrel(binds, t.path("work"), {"6.1.0", "--no-default-modules"},
                                     {{"TOVREL_BACKEND_DIR", t.path("share/backends").string()},
                                      {"TOVREL_CONFIG", t.path("tovrel.conf").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Detection found the LUKS mapping beneath the root: the storage stage knew of it.
  EXPECT_EQ(r.err.find("warning: failed"), std::string::npos) << r.err;
  const auto archive = testing::zstd_decompress(t.path("work/initramfs-linux-6.1.0.img"));
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  EXPECT_EQ(testing::newc_by_name(*records).at("etc/crypttab").data,
            "cryptroot UUID=" + std::string(kUuid) + " none luks\n");
  const std::string strace = testing::read_file(log);
  ASSERT_GT(opens_of(strace, "/lib/modules/6.1.0/modules.dep"), 0) << strace;  // the log is the binary's
  EXPECT_EQ(opens_of(strace, "/proc/self/mountinfo"), 1) << strace;
  EXPECT_EQ(opens_of(strace, "/etc/crypttab"), 1) << strace;
  // The devices beneath the root are walked once, for the root's modules and its layers alike.
  EXPECT_EQ(opens_of(strace, "/sys/class/block/dm-1/slaves"), 1) << strace;
  // The host's programs (cryptsetup, lvm and the shell) and the symbol check share one reading of
  // the library search path.
  EXPECT_EQ(opens_of(strace, "/etc/ld.so.conf"), 1) << strace;
}

}  // namespace
}  // namespace tovrel
