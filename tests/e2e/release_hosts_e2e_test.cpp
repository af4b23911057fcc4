// The storage stage on hosts made of Debian 12's and 13's own packages: the token plugin, the
// libraries it opens and mdmon go where that release's libcryptsetup, libsystemd-shared and mdadm
// look for them. The roots come from tests/e2e/prepare-release-hosts through TOVREL_RELEASE_HOSTS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "programs/host_programs.h"
#include "stages/storage_setup.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// A LUKS2 header whose tokens are one systemd-tpm2 token.
std::string luks2_tpm2_header() {
  std::string bytes("LUKS\xba\xbe\x00\x02", 8);
  bytes += std::string("\0\0\0\0\0\0\x40\x00", 8);  // 16384
  bytes.resize(4096, '\0');
  bytes += R"({"keyslots":{},"tokens":{"0":{"type":"systemd-tpm2","tpm2-pin":false}}})";
  bytes.resize(16384, '\0');
  return bytes;
}

// The release's root, its files hard links into the cache (nothing below is written over them),
// with a root file system on LUKS (a TPM2 token) on md126, a firmware RAID array (external
// metadata).
void lay_release_host(const TempTree& t, const fs::path& release) {
  fs::copy(release, t.root(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  t.write("proc/self/mountinfo", "29 1 254:0 / / rw - ext4 /dev/dm-0 rw\n");
  t.write("dev/dm-0", "");
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.symlink("sys/class/block/md126", "../../devices/virtual/block/md126");
  t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-" + uuid + "-cryptroot\n");
  t.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");
  t.symlink("sys/devices/virtual/block/dm-0/slaves/md126", "../../md126");
  t.write("sys/devices/virtual/block/md126/md/metadata_version", "external:/md127/0\n");
  t.write("dev/md126", luks2_tpm2_header());
  t.symlink("dev/disk/by-uuid/01234567-89ab-cdef-0123-456789abcdef", "../../md126");
}

TEST(ReleaseHostsE2e, TokenPluginItsLibrariesAndMdmonWhereTheReleaseLooks) {
  const char* hosts = std::getenv("TOVREL_RELEASE_HOSTS");
  if (!hosts) GTEST_SKIP() << "TOVREL_RELEASE_HOSTS is not set: run tests/e2e/prepare-release-hosts and pass its output";
  const std::string tss2[] = {"/lib/x86_64-linux-gnu/libtss2-esys.so.0", "/lib/x86_64-linux-gnu/libtss2-rc.so.0",
                              "/lib/x86_64-linux-gnu/libtss2-mu.so.0", "/lib/x86_64-linux-gnu/libtss2-tctildr.so.0",
                              "/lib/x86_64-linux-gnu/libtss2-tcti-device.so.0"};
  const struct Case {
    std::string_view release;
    std::string plugin_dir;  // where its libcryptsetup looks, which the image holds
    std::string other_dir;   // the token directory it does not look in, which the image lacks
    std::string mdmon;
    std::string other_mdmon;
    std::string systemd_shared;
  } cases[] = {
      {"trixie", "/usr/lib/x86_64-linux-gnu/cryptsetup", "/lib/x86_64-linux-gnu/cryptsetup", "/usr/sbin/mdmon",
       "/sbin/mdmon", "/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-257.so"},
      {"bookworm", "/lib/x86_64-linux-gnu/cryptsetup", "/usr/lib/x86_64-linux-gnu/cryptsetup", "/sbin/mdmon",
       "/usr/sbin/mdmon", "/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release));
    TempTree t;
    lay_release_host(t, fs::path(hosts) / c.release);
    BuildConfig config;
    config.host = HostRoot(t.root());
    ArchiveBuilder archive(0);
    // The base layout's real directories, which the image keeps.
    for (const char* dir : {"bin", "lib", "sbin", "usr", "usr/bin", "usr/sbin"}) archive.add_dir(dir, 0755);
    ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
    const auto& entries = archive.entries();
    EXPECT_EQ(std::get<File>(entries.at("etc/initramfs/luks-tokens")).data, "tpm2\n");
    for (const char* dir : {"lib", "sbin"}) EXPECT_TRUE(std::holds_alternative<Directory>(entries.at(dir))) << dir;
    const std::string plugin = c.plugin_dir + "/libcryptsetup-token-systemd-tpm2.so";
    ASSERT_TRUE(entries.contains(plugin.substr(1))) << plugin;
    EXPECT_TRUE(std::holds_alternative<File>(entries.at(plugin.substr(1))));
    EXPECT_FALSE(image_holds(archive, c.other_dir)) << c.other_dir;
    EXPECT_TRUE(image_holds(archive, c.systemd_shared));
    for (const auto& library : tss2) EXPECT_TRUE(image_holds(archive, library)) << library;
    EXPECT_TRUE(image_holds(archive, "/usr/sbin/mdadm"));
    ASSERT_TRUE(entries.contains(c.mdmon.substr(1))) << c.mdmon;
    EXPECT_TRUE(std::holds_alternative<File>(entries.at(c.mdmon.substr(1))));
    EXPECT_FALSE(image_holds(archive, c.other_mdmon)) << c.other_mdmon;
  }
}

}  // namespace
}  // namespace tovrel
