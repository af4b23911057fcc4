// The built binary on a host whose root is in a LUKS mapping (fixture /proc and /sys bound over
// the host's, the host's crypttab laid over /etc): what the root's crypttab line asks that the
// image cannot do at boot stops the build with one error line, and an earlier image stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::read_file;

constexpr std::string_view kUuid = "ae2490a9-86be-4745-bac6-4b86bb685622";

class CrypttabE2e : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer runtime reads its options and threads in the real /proc";
#endif
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    t_.write("modules/6.1.0/modules.dep", "");
    t_.write("share/init", "#!/bin/init\n", 0700);
    t_.write("userland/bin/toybox", "toybox\n", 0755);
    t_.mkdir("share/backends");
    const auto tar = testing::run_command({"tar", "-cJf", t_.path("share/backends/toybox.tar.xz").string(), "-C",
                                           t_.path("userland").string(), "bin"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    // The root: ext4 in the mapping cryptroot (dm-0, 254:0) over the disk vda.
    t_.write("proc/self/mountinfo", "29 1 254:0 / / rw,relatime - ext4 /dev/mapper/cryptroot rw\n");
    const std::string dm = "sys/devices/virtual/block/dm-0", vda = "sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
    t_.write(dm + "/dm/uuid", "CRYPT-LUKS2-ae2490a986be4745bac64b86bb685622-cryptroot\n");
    t_.write(dm + "/dm/name", "cryptroot\n");
    t_.write(dm + "/dev", "254:0\n");
    t_.write(vda + "/dev", "254:16\n");
    t_.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
    t_.symlink("sys/class/block/vda", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
    t_.symlink("sys/dev/block/254:0", "../../devices/virtual/block/dm-0");
    t_.symlink(dm + "/slaves/vda", "../../../pci0000:00/0000:00:04.0/virtio1/block/vda");
    t_.symlink(vda + "/holders/dm-0", "../../../../../virtual/block/dm-0");
    t_.mkdir("work");
    binds_.lib_modules = t_.path("modules");
    binds_.share_tovrel = t_.path("share");
    binds_.proc = t_.path("proc");
    binds_.sys = t_.path("sys");
    binds_.etc = t_.path("etc");
  }

  testing::RunResult build() {
    return testing::run_tovrel(binds_, t_.path("work"), {"6.1.0", "--no-default-modules"},
                               {{"TOVREL_BACKEND_DIR", t_.path("share/backends").string()}});
  }

  testing::TempTree t_;
  testing::HostBinds binds_;
};

std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < err.size();) {
    const size_t end = std::min(err.find('\n', at), err.size());
    if (err.compare(at, 7, "error: ") == 0) lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(CrypttabE2e, WhatTheImageCannotDoStopsTheBuild) {
  const std::string device = "/dev/disk/by-uuid/" + std::string(kUuid);
  const struct Case {
    std::string name;
    std::string crypttab;
    std::string error;
  } cases[] = {
      {"keyscript=", "# root\ncryptroot " + device + " none luks,keyscript=/lib/cryptsetup/scripts/passdev\n",
       "error: stage 'storage' failed: /etc/crypttab line 2 (cryptroot " + device +
           " none luks,keyscript=/lib/cryptsetup/scripts/passdev): keyscript= runs a program for the key, which the "
           "image does not carry"},
      {"header=", "cryptroot " + device + " none luks,header=/boot/root.header\n",
       "error: stage 'storage' failed: /etc/crypttab line 1 (cryptroot " + device +
           " none luks,header=/boot/root.header): header= names a detached LUKS header, which the image does not "
           "carry"},
      {"plain, on a line found by its name", "backup UUID=4567 none luks\ncryptroot /dev/vda none plain,cipher=aes-xts-plain64\n",
       "error: stage 'storage' failed: /etc/crypttab line 2 (cryptroot /dev/vda none plain,cipher=aes-xts-plain64): "
       "plain dm-crypt: the image opens LUKS devices only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.write("etc/crypttab", c.crypttab);
    t_.write("work/initramfs-linux-6.1.0.img", "the image that booted\n");
    const auto r = build();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_lines(r.err), std::vector<std::string>{c.error}) << r.err;
    EXPECT_EQ(read_file(t_.path("work/initramfs-linux-6.1.0.img")), "the image that booted\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t_.path("work")), {}), 1);
  }
  // The same root line without those: the build goes on, and notes the line the root does not need.
  t_.write("etc/crypttab", "cryptroot " + device + " none luks,discard\nbackup /dev/sdb1 none luks,keyscript=/bin/x\n");
  const auto r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(error_lines(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_NE(r.err.find("note: /etc/crypttab line 2 (backup /dev/sdb1 none luks,keyscript=/bin/x) left out of the image"),
            std::string::npos)
      << r.err;
  // The image finds the device by its UUID: no udev makes the by-uuid link at boot.
  const auto archive = testing::zstd_decompress(t_.path("work/initramfs-linux-6.1.0.img"));
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  EXPECT_EQ(testing::newc_by_name(*records).at("etc/crypttab").data,
            "cryptroot UUID=" + std::string(kUuid) + " none luks,discard\n");
}

}  // namespace
}  // namespace tovrel
