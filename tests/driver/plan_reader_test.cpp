/*
 * Lays out a small host in a temporary tree, points a BuildConfig at it and compares the plan that
 * read_host_plan returns. Both tests start from the same LUKS root, so detection can go from the
 * mount table through /sys to the mapping's name and UUID, and from there to a crypttab line. One
 * varies the configuration and follows which crypttab text ends up in key_crypttab. The other
 * gives the root a line that is refused and checks that the error stays inside the plan beside the
 * usable parts.
 */
#include "driver/plan_reader.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

constexpr std::string_view kRootLine = "cryptroot UUID=0123 /etc/keys/root.key luks\n";
constexpr std::string_view kHostCrypttab =
    "cryptroot UUID=0123 /etc/keys/root.key luks\nbackup UUID=4567 /etc/keys/backup.key luks\n";

// A host whose root is in the LUKS mapping cryptroot (LUKS UUID 0123), with `crypttab`.
void lay_luks_root(const TempTree& t, std::string_view crypttab) {
  t.write("proc/self/mountinfo", "29 1 254:0 / / rw - ext4 /dev/dm-0 rw\n");
  t.write("dev/dm-0", "");
  // The target is relative to sys/class/block, so ../../devices resolves to sys/devices inside the
  // tree and not to the real /sys.
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  // The 0123 in this value is what ties the mapping to UUID=0123 in the root's crypttab line; the
  // backup line's 4567 belongs to no device here.
  t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-cryptroot\n");
  t.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");
  t.write("etc/crypttab", crypttab);
}

// The crypttab whose key files go into the image is the one the image ends up holding: the lines
// detection made when there are any, else the host's whole file when `files` copies it there.
TEST(ReadHostPlan, KeyFilesComeFromTheCrypttabTheImageHolds) {
  const struct Case {
    std::string_view name;
    // When false, the detection switch is turned off and the storage layers come from the row
    // alone.
    bool detect;
    std::vector<StorageLayer> storage;
    std::vector<std::string> files;
    std::string_view crypttab;
    bool crypttab_is_link;
    // An empty string differs from nullopt: detection ran and found no line for the root.
    std::optional<std::string> image;  // the crypttab detection made, when it made one
    std::string want;
  } cases[] = {
      {"detection: the root's line", true, {}, {}, kHostCrypttab, false, std::string(kRootLine),
       std::string(kRootLine)},
      {"detection wins over files =", true, {}, {"/etc/crypttab"}, kHostCrypttab, false, std::string(kRootLine),
       std::string(kRootLine)},
      {"detection finds no line: the copied file's", true, {}, {"/etc/crypttab"},
       "backup UUID=4567 /etc/keys/backup.key luks\n", false, "",
       "backup UUID=4567 /etc/keys/backup.key luks\n"},
      {"files = /etc/crypttab", false, {StorageLayer::Luks}, {"/etc/crypttab"}, kHostCrypttab, false, std::nullopt,
       std::string(kHostCrypttab)},
      {"files = /etc/ copies it too", false, {StorageLayer::Luks}, {"/usr/share/doc", "/etc/"}, kHostCrypttab, false,
       std::nullopt, std::string(kHostCrypttab)},
      {"files = /etc/crypttab.d is another file", false, {StorageLayer::Luks}, {"/etc/crypttab.d", "/etc/crypt"},
       kHostCrypttab, false, std::nullopt, ""},
      {"a copied link names no key file", false, {StorageLayer::Luks}, {"/etc/crypttab"}, kHostCrypttab, true,
       std::nullopt, ""},
      {"no luks layer, no keys", false, {StorageLayer::Lvm}, {"/etc/crypttab"}, kHostCrypttab, false, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The link case starts with an empty file, which has to be removed before a symlink can take
    // its name.
    lay_luks_root(t, c.crypttab_is_link ? "" : c.crypttab);
    if (c.crypttab_is_link) {
      t.write("etc/crypttab.real", c.crypttab);
      std::filesystem::remove(t.path("etc/crypttab"));
      t.symlink("etc/crypttab", "crypttab.real");
    }
    BuildConfig config;
    config.host = HostRoot(t.root());
    config.cli.no_auto_root_modules = !c.detect;
    config.storage = c.storage;
    config.files = c.files;
    const HostPlan plan = read_host_plan(config);
    // The outer optional says whether detection made a crypttab, the inner result whether that
    // worked, so both are checked before the text is read.
    ASSERT_EQ(plan.crypttab.has_value(), c.image.has_value());
    if (c.image) {
      ASSERT_OK(*plan.crypttab);
      EXPECT_EQ((*plan.crypttab)->text, *c.image);
    }
    EXPECT_EQ(plan.key_crypttab, c.want);
  }
}

// What cannot be read is kept for the stage that needs it; the rest of the plan is still made.
TEST(ReadHostPlan, FailuresAreKeptForTheStagesThatNeedThem) {
  TempTree t;
  // This line belongs to the root's own mapping, so detection cannot leave it out as it does the
  // backup line above.
  lay_luks_root(t, "cryptroot UUID=0123 none luks,keyscript=/bin/x\n");
  BuildConfig config;
  config.host = HostRoot(t.root());
  const HostPlan plan = read_host_plan(config);
  ASSERT_TRUE(plan.crypttab);
  EXPECT_EQ(error_chain(*plan.crypttab),
            "/etc/crypttab line 1 (cryptroot UUID=0123 none luks,keyscript=/bin/x): keyscript= runs a program for the "
            "key, which the image does not carry");
  // With the root's line refused there is no text to take key files from.
  EXPECT_EQ(plan.key_crypttab, "");
  // The tree holds no backend archive, so a second, unrelated failure sits in the same plan; the
  // detection results below must survive both.
  EXPECT_EQ(error_chain(plan.userland),
            "failed to open backend archive /usr/share/tovrel/backends/toybox.tar.xz: No such file or directory (os "
            "error 2)");
  ASSERT_TRUE(plan.detection.root_modules);
  ASSERT_OK(*plan.detection.root_modules);
  EXPECT_EQ(plan.detection.storage.luks_names, std::vector<std::string>{"cryptroot"});
  EXPECT_EQ(plan.detection.storage_notes, "auto-detected storage layers: luks\n");
}

}  // namespace
}  // namespace tovrel
