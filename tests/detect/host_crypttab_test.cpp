/*
 * Checks how image_crypttab rewrites a host's crypttab into the one the boot image carries.
 * lay_host builds a fake /sys and /dev tree with two LUKS mappings. The tests then pass crypttab
 * text with the names and LUKS UUIDs of those mappings, and compare the returned text and notes,
 * or the error. A line is kept when its device or its name leads to one of the mappings, and a
 * device not already written as UUID= comes out in that form. hyphenated_uuid, which turns bare
 * hex digits into the usual spelling, has a table of its own.
 */
#include "detect/host_crypttab.h"

#include <gtest/gtest.h>

#include "detect/fake_host.h"
#include "support/result.h"

namespace tovrel {
namespace {

using Names = std::vector<std::string>;
using testing::FakeHost;

// The same LUKS UUIDs as in kUuids, with hyphens: this is the form expected in the image's
// crypttab, the other is the form device-mapper keeps. Change both together.
constexpr std::string_view kRootUuid = "ae2490a9-86be-4745-bac6-4b86bb685622";
constexpr std::string_view kLvUuid = "a0a3f985-09d2-45e8-8a06-7a1c26f187e0";
// kNames and kUuids run in parallel: entry i of each describes the same open mapping, so cryptroot
// belongs with ae2490a9... and lvcrypt with a0a3f985.... A line matched by name alone gets its
// UUID through this pairing.
const Names kNames = {"cryptroot", "lvcrypt"};
const Names kUuids = {"ae2490a986be4745bac64b86bb685622", "a0a3f98509d245e88a067a1c26f187e0"};

// A host whose root's LUKS mapping cryptroot is open on the partition vda1 (named "cryptpart"
// in the partition table), and whose resume device is in lvcrypt, LUKS inside the LVM volume
// vg/secret on vdb. With `udev_links`, /dev/disk holds the links udev makes.
void lay_host(const FakeHost& fake, bool udev_links) {
  const std::string vda = "sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
  const std::string vdb = "sys/devices/pci0000:00/0000:00:05.0/virtio2/block/vdb";
  fake.block("vda", vda);
  fake.block("vda1", vda + "/vda1");
  // PARTNAME repeats the label of the by-partlabel link below. When the links are not made, this
  // is the only place in the tree that ties cryptpart to vda1, and the PARTLABEL= case without
  // links relies on it.
  fake.tree.write(vda + "/vda1/uevent", "MAJOR=254\nMINOR=1\nDEVNAME=vda1\nDEVTYPE=partition\nPARTN=1\nPARTNAME=cryptpart\n");
  fake.block("vdb", vdb);
  // Adds one device-mapper device: `name` is its kernel name, `below` the sysfs directory of the
  // device it sits on, `uuid` and `mapping` what device-mapper reports for it.
  const auto dm = [&](const std::string& name, const std::string& below, const std::string& uuid,
                      const std::string& mapping) {
    const std::string dir = "sys/devices/virtual/block/" + name;
    fake.block(name, dir);
    fake.tree.write(dir + "/dm/uuid", uuid + "\n");
    fake.tree.write(dir + "/dm/name", mapping + "\n");
    // The way up the stack, as sysfs has it: the lower device lists the one that uses it. From
    // vda1 it leads to dm-0, whose dm/uuid holds the LUKS UUID.
    fake.link(below + "/holders/" + name, dir);
    fake.tree.write("dev/" + name, "");
  };
  dm("dm-0", vda + "/vda1", "CRYPT-LUKS2-" + kUuids[0] + "-cryptroot", "cryptroot");
  dm("dm-1", vdb, "LVM-Je6mCw0YnGgigjDQR5kp4TzX1CeFnpP6qO0Lk7a5ASxIuvOwDLEw1ptU5Vn2wsPL", "vg-secret");
  // Stacked on dm-1, not on a disk, so the chain is vdb, dm-1, dm-2. No by-uuid link is ever made
  // for this LUKS device, so a line naming /dev/vg/secret can get its UUID only from dm-2.
  dm("dm-2", "sys/devices/virtual/block/dm-1", "CRYPT-LUKS2-" + kUuids[1] + "-lvcrypt", "lvcrypt");
  for (const char* node : {"dev/vda", "dev/vda1", "dev/vdb"}) fake.tree.write(node, "");
  // Made in either mode, since `udev_links` governs only /dev/disk. Both names lead to the same
  // dm-1, so both spellings of the volume must give the same UUID.
  fake.link("dev/mapper/vg-secret", "dev/dm-1");
  fake.link("dev/vg/secret", "dev/dm-1");
  if (!udev_links) return;
  fake.link("dev/disk/by-id/virtio-root-part1", "dev/vda1");
  fake.link("dev/disk/by-partuuid/0d5e7a8c-01", "dev/vda1");
  fake.link("dev/disk/by-partlabel/cryptpart", "dev/vda1");
  // The C++ string holds a single backslash: the link is named root\x2fa, because a slash cannot
  // stand in a file name. LABEL=root/a has to be encoded the same way to find it.
  fake.link("dev/disk/by-label/root\\x2fa", "dev/vda1");
  fake.link("dev/disk/by-uuid/" + std::string(kRootUuid), "dev/vda1");
}

// What each form of a crypttab line becomes in the image, or the build's error.
TEST(ImageCrypttab, FormsAndOptions) {
  const std::string root = "UUID=" + std::string(kRootUuid), lv = "UUID=" + std::string(kLvUuid);
  const std::string by_name = "note: /etc/crypttab line 1 (";
  const struct Case {
    std::string name;
    std::string crypttab;
    // Compared whole, so a line left out must leave nothing behind, and an error must match to the
    // last character, line number and quoted line included.
    std::string want;  // the image's crypttab; for an error, the error
    // An empty list is a demand too: the case fails if any note is given. That is how nofail or
    // tries=0 are shown to pass without remark.
    Names notes = {};
    // The last three fields are set by position: a trailing `{}, true` expects an error, `{},
    // false, false` expects success on a host without the /dev/disk links.
    bool error = false;
    bool udev_links = true;
  } cases[] = {
      // Each device form, on a line whose name is none of the host's mappings.
      {"UUID= as written, case kept", "root_crypt UUID=AE2490A9-86be-4745-bac6-4b86bb685622 none luks,discard\n",
       "root_crypt UUID=AE2490A9-86be-4745-bac6-4b86bb685622 none luks,discard\n"},
      {"by-uuid link", "root_crypt /dev/disk/by-uuid/" + std::string(kRootUuid) + " none luks\n",
       "root_crypt " + root + " none luks\n"},
      {"by-id link", "root_crypt /dev/disk/by-id/virtio-root-part1 none luks\n", "root_crypt " + root + " none luks\n"},
      {"by-partlabel link", "root_crypt /dev/disk/by-partlabel/cryptpart none\n", "root_crypt " + root + " none\n"},
      {"PARTLABEL= by its link", "root_crypt PARTLABEL=cryptpart none luks\n", "root_crypt " + root + " none luks\n"},
      {"PARTLABEL= by sysfs without udev's links", "root_crypt PARTLABEL=cryptpart none luks\n",
       "root_crypt " + root + " none luks\n", {}, false, false},
      {"PARTUUID= by its link, case ignored", "root_crypt PARTUUID=0D5E7A8C-01 none luks\n",
       "root_crypt " + root + " none luks\n"},
      {"LABEL= by its link, encoded as udev does", "root_crypt LABEL=root/a none luks\n",
       "root_crypt " + root + " none luks\n"},
      {"a plain node, with a key file and two fields", "root_crypt /dev/vda1 /etc/keys/root.key luks\nlv /dev/vg/secret\n",
       "root_crypt " + root + " /etc/keys/root.key luks\nlv " + lv + "\n"},
      {"LUKS on LVM by /dev/mapper and /dev/<vg>/<lv>", "a\t/dev/mapper/vg-secret none luks\nb /dev/vg/secret none\n",
       "a " + lv + " none luks\nb " + lv + " none\n"},
      // By the mapping's name when the device says nothing on this host.
      {"by name, the device unknown here", "cryptroot /dev/disk/by-id/gone none luks,discard\n",
       "cryptroot " + root + " none luks,discard\n"},
      {"by name, the device not open", "lvcrypt PARTUUID=ffff none luks\n", "lvcrypt " + lv + " none luks\n"},
      {"by name, a link udev did not make", "cryptroot PARTLABEL=cryptpart none luks\n",
       "cryptroot " + root + " none luks\n", {}, false, false},
      // Lines the root does not need.
      {"other lines left out, each with a note",
       "# <name> <device> <key> <options>\n\nbackup UUID=4567 /etc/backup.key luks\n"
       "cryptroot " + root + " none luks\nscratch /dev/vdb /dev/urandom plain,swap\nlonely\n",
       "cryptroot " + root + " none luks\n",
       {"note: /etc/crypttab line 3 (backup UUID=4567 /etc/backup.key luks) left out of the image: its device is not "
        "beneath the root, /usr or the resume device",
        "note: /etc/crypttab line 5 (scratch /dev/vdb /dev/urandom plain,swap) left out of the image: its device is "
        "not beneath the root, /usr or the resume device",
        "note: /etc/crypttab line 6 (lonely) left out of the image: its device is not beneath the root, /usr or the "
        "resume device"}},
      {"a by-id link of no device", "root_crypt /dev/disk/by-id/gone none luks\n", "",
       {"note: /etc/crypttab line 1 (root_crypt /dev/disk/by-id/gone none luks) left out of the image: its device is "
        "not beneath the root, /usr or the resume device"}},
      // Options: kept as written for the init; what it cannot do stops the build.
      {"options the init honours or leaves to the root",
       "cryptroot " + root + " none luks,discard,no-read-workqueue,tries=0,x-systemd.device-timeout=0,nofail\n",
       "cryptroot " + root + " none luks,discard,no-read-workqueue,tries=0,x-systemd.device-timeout=0,nofail\n"},
      {"an option the image does not know", "cryptroot " + root + " none luks,frobnicate\n",
       "cryptroot " + root + " none luks,frobnicate\n",
       {"note: /etc/crypttab line 1 (cryptroot " + root + " none luks,frobnicate): the image ignores the option frobnicate"}},
      {"keyscript=", "cryptroot " + root + " none luks,keyscript=/lib/cryptsetup/scripts/passdev\n",
       "/etc/crypttab line 1 (cryptroot " + root +
           " none luks,keyscript=/lib/cryptsetup/scripts/passdev): keyscript= runs a program for the key, which the "
           "image does not carry",
       {}, true},
      {"header= on a line found by its device", "data\n\nroot_crypt /dev/vda1 none luks,header=/boot/root.hdr\n",
       "/etc/crypttab line 3 (root_crypt /dev/vda1 none luks,header=/boot/root.hdr): header= names a detached LUKS "
       "header, which the image does not carry",
       {}, true},
      {"plain and tcrypt at once", "lvcrypt /dev/vg/secret none plain,tcrypt\n",
       "/etc/crypttab line 1 (lvcrypt /dev/vg/secret none plain,tcrypt): plain dm-crypt: the image opens LUKS devices "
       "only; tcrypt (TrueCrypt): the image opens LUKS devices only",
       {}, true},
      {"bitlk", "cryptroot " + root + " none bitlk\n",
       "/etc/crypttab line 1 (cryptroot " + root + " none bitlk): bitlk (BitLocker): the image opens LUKS devices only",
       {}, true},
      {"tries= not a number", "cryptroot " + root + " none tries=-1\n",
       "/etc/crypttab line 1 (cryptroot " + root + " none tries=-1): tries=-1: not a number of tries", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that links laid for one case cannot resolve a device in a case
    // that must do without them.
    FakeHost fake;
    lay_host(fake, c.udev_links);
    const auto image = image_crypttab(fake.host(), c.crypttab, kNames, kUuids);
    if (c.error) {
      // An error carries no text or notes to look at, so the case ends here. The whole chain is
      // compared, which for plain,tcrypt holds both complaints in one message.
      EXPECT_EQ(error_chain(image), c.want);
      continue;
    }
    ASSERT_OK(image);
    EXPECT_EQ(image->text, c.want);
    EXPECT_EQ(image->notes, c.notes);
  }
}

// A mapping open under another name than the crypttab's is found by its LUKS UUID, written in
// any case, with or without hyphens; a UUID one digit short, or a tag of another kind holding
// it, is no match.
TEST(ImageCrypttab, MappingOpenUnderAnotherName) {
  FakeHost fake;
  lay_host(fake, false);
  const std::string installer =
      "vda5_crypt UUID=ae2490a9-86BE-4745-bac6-4b86bb685622 none luks,discard\n"
      "other /dev/disk/by-uuid/a0a3f98509d245e88a067a1c26f187e0 none luks\n"
      "near UUID=ae2490a9-86be-4745-bac6-4b86bb68562 none luks\n"
      "tag PARTUUID=ae2490a9-86be-4745-bac6-4b86bb685622 none luks\n";
  // Neither name here is in the crypttab's first column, which rules out a match by name, and
  // there is no by-uuid link to follow. Only the UUID written in the line itself is left to match
  // against kUuids.
  const auto image = image_crypttab(fake.host(), installer, {"luks-ae2490a9-86be-4745-bac6-4b86bb685622", "luks-x"}, kUuids);
  ASSERT_OK(image);
  // The UUID= line keeps its mixed case as written, while the by-uuid path, given without hyphens,
  // is rewritten to UUID= with them.
  EXPECT_EQ(image->text, "vda5_crypt UUID=ae2490a9-86BE-4745-bac6-4b86bb685622 none luks,discard\n"
                         "other UUID=" + std::string(kLvUuid) + " none luks\n");
  // One note each for the lines near and tag, which are also absent from the text above.
  EXPECT_EQ(image->notes.size(), 2u);
}

// The input must be exactly 32 hex digits. The result is lower case in groups of 8, 4, 4, 4 and
// 12. The refused inputs are 31 digits, 32 characters ending in a g, and the empty string; each
// gives nullopt, not a partial UUID.
TEST(HyphenatedUuid, Table) {
  EXPECT_EQ(hyphenated_uuid("AE2490A986be4745bac64b86bb685622"), std::string(kRootUuid));
  EXPECT_EQ(hyphenated_uuid("ae2490a986be4745bac64b86bb68562"), std::nullopt);
  EXPECT_EQ(hyphenated_uuid("ae2490a986be4745bac64b86bb68562g"), std::nullopt);
  EXPECT_EQ(hyphenated_uuid(""), std::nullopt);
}

}  // namespace
}  // namespace tovrel
