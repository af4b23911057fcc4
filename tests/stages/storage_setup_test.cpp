#include "stages/storage_setup.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// The files of the archive below etc/, with their contents.
std::map<std::string, std::string> etc_files(const ArchiveBuilder& archive) {
  std::map<std::string, std::string> files;
  for (const auto& [path, entry] : archive.entries()) {
    if (const auto* file = std::get_if<File>(&entry); file && path.starts_with("etc/")) files[path] = file->data;
  }
  return files;
}

// A host whose root is LVM on LUKS (mapping "cryptroot") with the three programs in /usr/sbin.
void lay_storage_host(const TempTree& t) {
  for (const auto* program : {"cryptsetup", "lvm", "mdadm"}) t.write(std::string("usr/sbin/") + program, "", 0755);
  t.write("proc/self/mountinfo", "29 1 254:1 / / rw - ext4 /dev/dm-1 rw\n");
  t.write("dev/dm-1", "");
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.symlink("sys/class/block/dm-1", "../../devices/virtual/block/dm-1");
  t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-cryptroot\n");
  t.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");
  t.write("sys/devices/virtual/block/dm-1/dm/uuid", "LVM-abc\n");
  t.symlink("sys/devices/virtual/block/dm-1/slaves/dm-0", "../../dm-0");
  t.write("etc/crypttab", "cryptroot UUID=0123 none luks\nbackup UUID=4567 /etc/backup.key luks\n");
  t.write("etc/mdadm/mdadm.conf", "ARRAY /dev/md0 UUID=01:23:45:67\n");
}

TEST(StorageSetupModule, FilesOfEachLayer) {
  const struct Case {
    std::string_view name;
    std::vector<StorageLayer> configured;
    bool no_auto;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"nothing configured or detected", {}, true, {}},
      {"md alone takes the host's mdadm.conf", {StorageLayer::Md}, true,
       {{"etc/initramfs/storage", "md\n"}, {"etc/mdadm/mdadm.conf", "ARRAY /dev/md0 UUID=01:23:45:67\n"}}},
      {"luks without detection has no crypttab", {StorageLayer::Luks, StorageLayer::Lvm}, true,
       {{"etc/initramfs/storage", "luks lvm\n"}, {"etc/lvm/lvm.conf", std::string(kImageLvmConf)}}},
      {"detection adds the layers and the root's crypttab line", {}, false,
       {{"etc/initramfs/storage", "lvm luks\n"},
        {"etc/lvm/lvm.conf", std::string(kImageLvmConf)},
        {"etc/crypttab", "cryptroot UUID=0123 none luks\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree host;
    lay_storage_host(host);
    BuildConfig config;
    config.host = HostRoot(host.root());
    config.storage = c.configured;
    config.cli.no_auto_root_modules = c.no_auto;
    ArchiveBuilder archive(0);
    ASSERT_OK(StorageSetupModule().apply(config, archive));
    EXPECT_EQ(etc_files(archive), c.want);
  }
}

TEST(StorageSetupModule, ProgramsFoundOrNamedWhenMissing) {
  TempTree t;
  t.write("sbin/mdadm", "", 0755);
  t.write("usr/sbin/lvm", "", 0755);
  t.write("sbin/lvm", "", 0755);
  t.mkdir("usr/sbin/cryptsetup");  // a directory is no program
  const HostRoot host(t.root());
  StoragePlan plan;
  plan.layers = {StorageLayer::Md, StorageLayer::Lvm};
  const auto found = storage_programs(host, plan);
  ASSERT_OK(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"/sbin/mdadm", "/usr/sbin/lvm"}));

  plan.layers.push_back(StorageLayer::Luks);
  EXPECT_EQ(error_chain(storage_programs(host, plan)),
            "storage layer luks needs cryptsetup, which the host has in none of /usr/sbin, /sbin, /usr/bin, /bin");

  BuildConfig config;
  config.host = host;
  config.storage = {StorageLayer::Luks};
  config.cli.no_auto_root_modules = true;
  ArchiveBuilder archive(0);
  EXPECT_EQ(error_chain(StorageSetupModule().apply(config, archive)),
            "storage layer luks needs cryptsetup, which the host has in none of /usr/sbin, /sbin, /usr/bin, /bin");
}

}  // namespace
}  // namespace tovrel
