/*
 * Checks which key files of a crypttab go into the image, with what bytes and mode, and when one
 * of them fails the build. The first test gives crypttab text straight to crypttab_key_files and
 * compares the list it returns. The other two lay a host with a LUKS root in a temporary tree and
 * run stages over it, so that the crypttab the image ends up with decides which keys follow it.
 * Expected entries are compared whole, so an extra key fails a test as a missing one does.
 */
#include "stages/crypttab_keys.h"

#include <gtest/gtest.h>

#include "stages/programs_stage.h"
#include "stages/storage_setup.h"
#include "support/archive_listing.h"
#include "support/elf_fixtures.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

TEST(CrypttabKeyFiles, OnlyFilesToCopy) {
  const struct Case {
    std::string_view name;
    std::string_view crypttab;
    std::vector<std::string> want;
  } cases[] = {
      {"a key file", "root UUID=01 /etc/keys/root.key luks\n", {"/etc/keys/root.key"}},
      {"no key, and the forms of none", "a UUID=01 none luks\nb UUID=02 - luks\nc UUID=03\n", {}},
      {"random sources for swap", "swap /dev/vdb2 /dev/urandom swap\ntmp /dev/vdb3 /proc/sys/kernel/random/uuid tmp\n", {}},
      {"a key on a key device is there at boot", "root UUID=01 /root.key:LABEL=usbkey luks\n", {}},
      {"a relative path names no host file", "root UUID=01 keys/root.key luks\n", {}},
      {"comments, blank lines, tabs and CR LF",
       "# root UUID=00 /etc/commented.key\n\n\troot\tUUID=01\t/etc/a.key\tluks\r\nhome UUID=02 /etc/b.key\r\n",
       {"/etc/a.key", "/etc/b.key"}},
      {"one key for two devices, once", "a UUID=01 /etc/k luks\nb UUID=02 /etc/k luks\n", {"/etc/k"}},
  };
  // Vectors are compared, so order and repeats count: keys come in the order of their lines, and
  // /etc/k, named by two lines, is wanted once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypttab_key_files(c.crypttab), c.want);
  }
}

// A host whose root is on LUKS (mapping "cryptroot", LUKS UUID 0123) with cryptsetup, and a
// crypttab line for it with `key`, beside a line for a device not beneath the root.
void lay_luks_host(const TempTree& t, const std::string& key) {
  // Built on the first call and shared by the hosts laid after it, since compiling is slow beside
  // writing files. The pair holds the loader's bytes, then those of the program that names it as
  // interpreter.
  static const auto elf = [] {
    testing::ElfCompiler cc;
    return std::pair{cc.shared_object("ld-linux-x86-64.so.2"), cc.program("/lib64/ld-linux-x86-64.so.2", {})};
  }();
  t.write("lib64/ld-linux-x86-64.so.2", elf.first, 0755);
  t.write("usr/sbin/cryptsetup", elf.second, 0755);
  // Detection walks from here: the mount of / is device 254:0 on /dev/dm-0, whose dm/uuid below
  // holds LUKS UUID 0123, and that matches UUID=0123 in the crypttab.
  t.write("proc/self/mountinfo", "29 1 254:0 / / rw - ext4 /dev/dm-0 rw\n");
  t.write("dev/dm-0", "");
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-cryptroot\n");
  t.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");
  t.write("etc/crypttab", "cryptroot UUID=0123 " + key + " luks\nbackup UUID=4567 /etc/keys/backup.key luks\n");
  // The length is given because the key starts with a NUL, at which a plain C string would end.
  // Mode 0640 differs from the 0600 the image must show, so a copied mode would be noticed.
  t.write("etc/keys/root.key", std::string("\0\x01key\n", 6), 0640);
  t.write("etc/keys/backup.key", "backup key", 0600);
}

std::map<std::string, std::string> key_listing(const ArchiveBuilder& archive) {
  auto out = testing::entry_listing(archive);
  // Drops the programs, libraries and other configuration the stages add, and the directory
  // etc/keys itself, which lacks the trailing slash.
  std::erase_if(out, [](const auto& item) { return !item.first.starts_with("etc/keys/"); });
  return out;
}

// The key of the root's line goes in as the host holds it, whether the crypttab came from
// detection or from `files =`; never readable by others, whatever its mode on the host.
TEST(CrypttabKeyFiles, KeysOfTheImagesCrypttabGoInPrivate) {
  TempTree host;
  lay_luks_host(host, "/etc/keys/root.key");
  const struct Case {
    std::string_view name;
    bool detect;
    std::vector<std::string> files;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"the root's line from detection", true, {}, {{"etc/keys/root.key", "file 0600"}}},
      {"the whole crypttab from files =", false, {"/etc/crypttab"},
       {{"etc/keys/root.key", "file 0600"}, {"etc/keys/backup.key", "file 0600"}}},
      {"no crypttab in the image", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildConfig config;
    config.host = HostRoot(host.root());
    config.storage = {StorageLayer::Luks};
    config.files = c.files;
    config.cli.no_auto_root_modules = !c.detect;
    ArchiveBuilder archive(0);
    // Both stages fill one archive, programs first, as in a real build. With detection off and no
    // files =, neither brings a crypttab, so the last case expects no key although the host has
    // both.
    ASSERT_OK(testing::apply_stage(ProgramsModule(), config, archive));
    ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
    EXPECT_EQ(key_listing(archive), c.want);
    // Guards at(), which would throw in the case without this key. The bytes are compared because
    // a listing shows type and mode alone.
    if (c.want.contains("etc/keys/root.key")) {
      EXPECT_EQ(std::get<File>(archive.entries().at("etc/keys/root.key")).data, std::string("\0\x01key\n", 6));
    }
  }
}

TEST(CrypttabKeyFiles, MissingKeyFailsTheBuild) {
  const struct Case {
    std::string_view name;
    std::string key;
    std::string want;
  } cases[] = {
      {"missing", "/etc/keys/gone.key",
       "key file /etc/keys/gone.key that /etc/crypttab names is not a regular file on the host"},
      {"a directory", "/etc/keys",
       "key file /etc/keys that /etc/crypttab names is not a regular file on the host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree host;
    // Writing the key files makes /etc/keys a directory, which is what the second case names as
    // its key.
    lay_luks_host(host, c.key);
    BuildConfig config;
    // No layer is configured and detection stays on, so the root's LUKS mapping alone makes the
    // stage read the crypttab and reach the bad key path.
    config.host = HostRoot(host.root());
    ArchiveBuilder archive(0);
    EXPECT_EQ(error_chain(testing::apply_stage(StorageSetupModule(), config, archive)), c.want);
  }
}

}  // namespace
}  // namespace tovrel
