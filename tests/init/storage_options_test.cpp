/*
 * Tests how the init turns text from the boot into storage decisions. Kernel command lines go
 * through parse_storage_options and crypttab text through parse_crypttab; the results feed
 * choose_luks_targets, plan_crypttab_renames and choose_lvm_activation, and the last one's kind of
 * result is what lvm_activation_commands turns into argument lists. The devices, mounts and device
 * numbers are literals in the tables, so no disk or device mapper is needed. Most tests are tables
 * whose rows flatten a result into one string, so a changed order, name or count shows as a plain
 * text difference.
 */
#include "init/storage_options.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// Writes each target as "[path name]", in order, so one string checks which devices were chosen,
// their names and their order. A refused target has an empty name, which leaves two spaces:
// "[/dev/vdb  refused: ...]".
std::string describe(const std::vector<LuksTarget>& targets) {
  std::string out;
  for (const auto& t : targets) out += "[" + t.path + " " + t.name + (t.refused.empty() ? "" : " refused: " + t.refused) + "]";
  return out;
}

// A full 36-character UUID that the rows below also cut up to make bad ones: substr(1) has 35
// characters, an added "0" makes 37, and substr(0, 35) + "g" has the right length but a last
// character that is no hex digit.
const std::string kA = "0123abcd-0000-4000-8000-00000000000a";
// The same UUID as kA in the other case. It must count as a duplicate of kA, while the spelling
// seen first is the one that is kept.
const std::string kUpperA = "0123ABCD-0000-4000-8000-00000000000A";
const std::string kB = "0123abcd-0000-4000-8000-00000000000b";

TEST(ParseStorageOptions, Table) {
  const struct Case {
    std::string cmdline;
    // True unless the command line turns it off, and the last valid value wins: "rd.luks=0
    // rd.luks=1" gives true. A value that is neither 0 nor 1 leaves the default and adds a
    // warning.
    bool luks;
    // The UUIDs with any one "luks-" prefix dropped and duplicates removed without regard to case.
    // Upper A, luks-B, A and an empty value give {upper A, B}, and the empty value brings no
    // warning. A valid rd.luks.name adds its UUID here too, so naming a device also selects it.
    std::vector<std::string> uuids;
    // The value is split at its first "=" after the UUID, so a name may hold more of them:
    // "luks-A=vg-a=b" becomes UUID A with the name "vg-a=b".
    std::string names;                   // "uuid=name;" for each rd.luks.name
    // The last resume= wins, so "resume=UUID=1234 resume=LABEL=swap" leaves LABEL=swap. With
    // noresume there is none, whether it stands before or after the resume=.
    std::optional<std::string> resume;   // as written
    // One for each refused parameter, in command-line order. Control bytes are written as octal
    // escapes, so an ESC in a value appears as "\033" and cannot act on the console that shows the
    // warning.
    std::vector<std::string> warnings;
    std::string ignored_resume = "";     // the resume= that noresume turned off
  } cases[] = {
      {"root=/dev/vda ro", true, {}, "", std::nullopt, {}},
      {"rd.luks=0", false, {}, "", std::nullopt, {}},
      {"rd.luks=0 rd.luks=1", true, {}, "", std::nullopt, {}},
      {"rd.luks=maybe", true, {}, "", std::nullopt, {"ignoring rd.luks=maybe: not 0 or 1"}},
      {"rd.luks.uuid=" + kUpperA + " rd.luks.uuid=luks-" + kB + " rd.luks.uuid=" + kA + " rd.luks.uuid=", true,
       {kUpperA, kB}, "", std::nullopt, {}},
      {"rd.luks.name=" + kA + "=cryptroot rd.luks.uuid=luks-" + kUpperA, true, {kA}, kA + "=cryptroot;", std::nullopt, {}},
      {"rd.luks.name=luks-" + kA + "=vg-a=b", true, {kA}, kA + "=vg-a=b;", std::nullopt, {}},
      {"rd.luks.name=" + kA + " rd.luks.name==x rd.luks.name=" + kA + "=", true, {}, "", std::nullopt,
       {"ignoring rd.luks.name=" + kA + ": not <UUID>=<name>", "ignoring rd.luks.name==x: not <UUID>=<name>",
        "ignoring rd.luks.name=" + kA + "=: not <UUID>=<name>"}},
      // A UUID that is empty once its luks- is dropped, or not a UUID, would narrow the devices to
      // unlock to none.
      {"rd.luks.uuid=luks- rd.luks.uuid=luks-luks-" + kA + " rd.luks.uuid=" + kA.substr(1) +
           " rd.luks.uuid=" + kA + "0 rd.luks.uuid=" + kA.substr(0, 35) + "g rd.luks.uuid=\x1b[2J",
       true, {}, "", std::nullopt,
       {"ignoring rd.luks.uuid=luks-: not a UUID", "ignoring rd.luks.uuid=luks-luks-" + kA + ": not a UUID",
        "ignoring rd.luks.uuid=" + kA.substr(1) + ": not a UUID", "ignoring rd.luks.uuid=" + kA + "0: not a UUID",
        "ignoring rd.luks.uuid=" + kA.substr(0, 35) + "g: not a UUID", "ignoring rd.luks.uuid=\\033[2J: not a UUID"}},
      {"rd.luks.name=luks-=root rd.luks.name=ab-1=root", true, {}, "", std::nullopt,
       {"ignoring rd.luks.name=luks-=root: not <UUID>=<name>", "ignoring rd.luks.name=ab-1=root: not <UUID>=<name>"}},
      {"rd.luks.uuid=" + kA.substr(0, 8) + kA.substr(9, 4) + kA.substr(14), true, {}, "", std::nullopt,
       {"ignoring rd.luks.uuid=" + kA.substr(0, 8) + kA.substr(9, 4) + kA.substr(14) + ": not a UUID"}},
      {"resume=/dev/vg/swap", true, {}, "", "/dev/vg/swap", {}},
      {"resume=UUID=1234 resume=LABEL=swap", true, {}, "", "LABEL=swap", {}},
      {"resume=PARTUUID=77 noresume", true, {}, "", std::nullopt, {}, "PARTUUID=77"},
      {"noresume resume=/dev/vda2", true, {}, "", std::nullopt, {}, "/dev/vda2"},
      {"noresume", true, {}, "", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since the checks in the loop share the same source lines
    // for the whole table.
    SCOPED_TRACE(c.cmdline);
    const auto options = parse_storage_options(c.cmdline);
    EXPECT_EQ(options.luks, c.luks);
    EXPECT_EQ(options.luks_uuids, c.uuids);
    std::string names;
    for (const auto& n : options.luks_names) names += n.uuid + "=" + n.name + ";";
    EXPECT_EQ(names, c.names);
    // Compares the text of the resume device, or its absence. The optional is tested before it is
    // dereferenced, because most rows have no resume device.
    EXPECT_EQ(options.resume ? std::optional(options.resume->text) : std::nullopt, c.resume);
    EXPECT_EQ(options.warnings, c.warnings);
    EXPECT_EQ(options.ignored_resume, c.ignored_resume);
  }
}

// Whether resuming could undo writes: a file system from a block device is mounted. The init's
// own mounts have anonymous device numbers; btrfs's has one too, but its source is a device.
TEST(MountedFromDisks, Table) {
  // Each of these mounts has major number 0, and its source is a file system's name rather than a
  // device path, so none may count as a disk. The rows append one more line to this text, which
  // shows that a disk is found even after mounts that don't count.
  const std::string kInitsOwn =
      "1 1 0:2 / / rw - rootfs rootfs rw\n"
      "20 1 0:5 / /dev rw,nosuid shared:2 - devtmpfs devtmpfs rw,mode=755\n"
      "21 1 0:20 / /proc rw,nosuid,nodev,noexec - proc proc rw\n"
      "22 1 0:21 / /sys rw,nosuid,nodev,noexec - sysfs sysfs rw\n"
      "23 1 0:22 / /run rw,nosuid,nodev - tmpfs tmpfs rw,mode=755\n";
  const struct Case {
    std::string_view name;
    // Owns its text because the rows build it by concatenation; a string_view would be left
    // pointing at a destroyed temporary. The name beside it can be a view, as it is given string
    // literals.
    std::string mountinfo;
    // The expected "<source> on <mount point>". The source comes after the lone "-", and the
    // number of optional fields before that varies: the /run/x row has two, "shared:7 master:1",
    // and most have none. A line that ends at the "-" has no source and yields nothing, even with
    // a disk's number such as 8:2.
    std::optional<std::string> found;
  } cases[] = {
      {"only the init's own", kInitsOwn, std::nullopt},
      {"nothing readable", "", std::nullopt},
      {"the root on /new_root", kInitsOwn + "30 1 254:0 / /new_root ro,relatime - ext4 /dev/mapper/root ro\n",
       "/dev/mapper/root on /new_root"},
      {"with optional fields", kInitsOwn + "31 23 8:1 / /run/x rw shared:7 master:1 - vfat /dev/sda1 rw\n",
       "/dev/sda1 on /run/x"},
      {"btrfs has an anonymous number", kInitsOwn + "32 1 0:40 / /mnt rw - btrfs /dev/vdb rw\n", "/dev/vdb on /mnt"},
      {"a tmpfs mounted by hand", kInitsOwn + "33 1 0:41 / /mnt rw - tmpfs none rw\n", std::nullopt},
      {"a line cut short", "34 1 8:2 / /mnt rw -\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mounted_from_disks(c.mountinfo), c.found);
  }
}

TEST(ParseCrypttab, NamesAndDevices) {
  // Mixes tabs, runs of spaces, a "\r\n" ending, a comment, a blank line and a line with a name
  // but no device. The last three give no entry; a missing key or options field, as on the "home"
  // line, is accepted.
  const auto entries = parse_crypttab(
      "# <name> <device> <key> <options>\n"
      "cryptroot UUID=0123-aa none luks,discard\n"
      "\tswap  /dev/disk/by-partuuid/77  /dev/urandom swap\r\n"
      "data /dev/disk/by-uuid/4567 /etc/keys/data luks\n"
      "labelled LABEL=secret\n"
      "home /dev/md0\n"
      "lonely\n"
      "   \n"
      "part PARTLABEL=crypt-part none luks,tries=0\n"
      "linked /dev/disk/by-partlabel/crypt-part\n"
      "lv /dev/vg/secret none discard\n");
  // Must stop the test on failure: the loop indexes want, which has eight rows, by the number of
  // entries, and the checks after it reach entries[6].
  ASSERT_EQ(entries.size(), 8U);
  const std::pair<std::string, std::string> want[] = {
      {"cryptroot", "UUID=0123-aa"}, {"swap", "PARTUUID=77"}, {"data", "UUID=4567"},
      {"labelled", "LABEL=secret"},  {"home", "/dev/md0"},    {"part", "PARTLABEL=crypt-part"},
      {"linked", "PARTLABEL=crypt-part"}, {"lv", "/dev/vg/secret"},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].first);
    const auto& device = entries[i].device;
    // Indexed by the numeric value of RootSpec::Kind, so this order has to match the enum's: path,
    // UUID, partition UUID, label, partition label. Reordering the enum would make the wrong
    // prefix appear here.
    const char* const kTags[] = {"", "UUID=", "PARTUUID=", "LABEL=", "PARTLABEL="};
    EXPECT_EQ(device.kind == RootSpec::Kind::Path ? device.value : kTags[static_cast<int>(device.kind)] + device.value,
              want[i].second);
  }
  // A by-* link is read as its tag, but text keeps what the crypttab said. This entry therefore
  // has kind PartLabel and value "crypt-part", while its text is still the whole path.
  EXPECT_EQ(entries[6].device.text, "/dev/disk/by-partlabel/crypt-part");
  EXPECT_EQ(entries[1].device.kind, RootSpec::Kind::PartUuid);
  EXPECT_EQ(entries[4].device.kind, RootSpec::Kind::Path);
  EXPECT_EQ(entries[5].device.kind, RootSpec::Kind::PartLabel);
  EXPECT_EQ(entries[6].device.value, "crypt-part");
  EXPECT_EQ(entries[0].line, "line 2 (cryptroot UUID=0123-aa none luks,discard)");
  EXPECT_TRUE(entries[0].options.discard);
  // An explicit 0 has to survive parsing and stay distinct from the 3 that applies when no tries=
  // is given.
  EXPECT_EQ(entries[5].options.tries, 0);
  EXPECT_EQ(entries[5].line, "line 9 (part PARTLABEL=crypt-part none luks,tries=0)");
}

// The crypttab's paths name devices by the numbers of their nodes, as the storage setup finds them.
std::vector<CrypttabEntry> with_nodes(std::vector<CrypttabEntry> entries,
                                      const std::vector<std::pair<std::string, std::string>>& nodes) {
  for (auto& entry : entries) {
    for (const auto& [path, dev] : nodes) {
      // Only paths are looked up; tags are matched by what was read from the device itself. An
      // entry whose path is not in the list keeps the dev it was parsed with, which is how the
      // tests stand for a node that doesn't exist.
      if (entry.device.kind == RootSpec::Kind::Path && entry.device.value == path) entry.dev = dev;
    }
  }
  return entries;
}

TEST(ChooseLuksTargets, WhichAndUnderWhatName) {
  // The fields in braces are the type, UUID, label, partition UUID and partition name, and the
  // last string is the device's major:minor number. A link such as /dev/vg/secret can match
  // /dev/dm-3 only through that number, 253:3, since the paths differ.
  const std::vector<LuksDevice> found = {
      {"/dev/vdb", {"crypto_LUKS", "aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111", "", ""}, "254:16"},
      {"/dev/vdc1", {"crypto_LUKS", "bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222", "secret", "part-c1", "crypt-part"}, "254:33"},
      {"/dev/md127", {"crypto_LUKS", "cccc3333-cccc-4ccc-8ccc-cccccccc3333", "", ""}, "9:127"},
      {"/dev/dm-3", {"crypto_LUKS", "dddd4444-dddd-4ddd-8ddd-dddddddd4444", "", ""}, "253:3"},
  };
  // /dev/vg/secret and /dev/mapper/vg-secret are links to dm-3; /dev/vdz is no device.
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"/dev/vg/secret", "253:3"}, {"/dev/mapper/vg-secret", "253:3"}, {"/dev/md/root", "9:127"}};
  const struct Case {
    std::string_view name;
    std::string_view cmdline;
    std::string_view crypttab;
    // Targets come in the order of the found devices, not of the crypttab: the lines "lv" then
    // "md" give "[/dev/md127 md][/dev/dm-3 lv]". Without a name from rd.luks.name or the crypttab,
    // the mapping is called "luks-" and the UUID. When two lines name one device the first wins,
    // so "p" beats "q". A partial UUID such as "dddd" matches nothing.
    std::string want;
  } cases[] = {
      {"every device when nothing names any", "", "",
       "[/dev/vdb luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111][/dev/vdc1 luks-bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222][/dev/md127 luks-cccc3333-cccc-4ccc-8ccc-cccccccc3333][/dev/dm-3 luks-dddd4444-dddd-4ddd-8ddd-dddddddd4444]"},
      {"rd.luks=0 opens none", "rd.luks=0 rd.luks.uuid=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111", "", ""},
      {"rd.luks.uuid picks, ignoring case", "rd.luks.uuid=BBBB2222-BBBB-4BBB-8BBB-BBBBBBBB2222", "", "[/dev/vdc1 luks-bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222]"},
      {"rd.luks.name picks and names", "rd.luks.name=cccc3333-cccc-4ccc-8ccc-cccccccc3333=vg-crypt", "", "[/dev/md127 vg-crypt]"},
      {"crypttab picks and names by any tag or path", "",
       "root UUID=AAAA1111-AAAA-4AAA-8AAA-AAAAAAAA1111 none luks\nsecret LABEL=secret none\nmd /dev/md127 none\nelse UUID=dddd none\n",
       "[/dev/vdb root][/dev/vdc1 secret][/dev/md127 md]"},
      {"crypttab by partition UUID", "", "c1 PARTUUID=PART-C1 none\n", "[/dev/vdc1 c1]"},
      {"crypttab by partition name, as a tag or udev's link", "",
       "p PARTLABEL=crypt-part none\nq /dev/disk/by-partlabel/crypt-part\nr PARTLABEL=Crypt-part\n", "[/dev/vdc1 p]"},
      {"crypttab by the number of a link's node: LUKS on LVM, a named md array", "",
       "lv /dev/vg/secret none luks\nmd /dev/md/root none\ngone /dev/vdz none\n", "[/dev/md127 md][/dev/dm-3 lv]"},
      {"by /dev/mapper", "", "m /dev/mapper/vg-secret\n", "[/dev/dm-3 m]"},
      {"rd.luks.uuid overrides the crypttab's choice but keeps its name", "rd.luks.uuid=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111",
       "root UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\nsecret LABEL=secret none\n", "[/dev/vdb root]"},
      {"rd.luks.name overrides the crypttab's name", "rd.luks.name=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111=mine",
       "root UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\n", "[/dev/vdb mine]"},
      {"a UUID not found opens nothing", "rd.luks.uuid=eeeeeeee-0000-4000-8000-000000000000", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same steps as a boot needs, in order: parse both texts, give the crypttab's paths their
    // device numbers, then choose. Without the numbers a path matches only when it equals the
    // device's own, as /dev/md127 does.
    EXPECT_EQ(describe(choose_luks_targets(parse_storage_options(c.cmdline), with_nodes(parse_crypttab(c.crypttab), nodes),
                                           found)),
              c.want);
  }
  // Each target carries its line's options; one no line names, the defaults.
  const auto targets = choose_luks_targets(
      parse_storage_options("rd.luks.uuid=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 rd.luks.uuid=bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222"),
      parse_crypttab("root UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none luks,discard,tries=0,read-only\n"), found);
  // Stops here on a wrong count, because the checks below index both targets.
  ASSERT_EQ(targets.size(), 2u);
  // The "luks" option adds no flag and tries=0 is not passed as one; it stays in the options, as
  // the next line checks.
  EXPECT_EQ(cryptsetup_open_flags(targets[0].options), (std::vector<std::string>{"--allow-discards", "--readonly"}));
  EXPECT_EQ(targets[0].options.tries, 0);
  EXPECT_EQ(cryptsetup_open_flags(targets[1].options), std::vector<std::string>{});
  EXPECT_EQ(targets[1].options.tries, 3);
}

// A disk's UUID is whatever its writer put there: one that is no UUID names no mapping and
// reaches no prompt.
TEST(ChooseLuksTargets, AUuidThatIsNoneNamesNothing) {
  // Holds terminal control sequences that would clear the screen and draw a false passphrase
  // prompt if printed raw. The hex escapes end at the "[" because it is not a hex digit.
  const std::string fake_prompt = "\x1b[2J\x1b[HPassphrase for /dev/nvme0n1p3";
  const std::vector<LuksDevice> found = {
      {"/dev/vdb", {"crypto_LUKS", fake_prompt, "", ""}, "254:16"},
      {"/dev/vdc", {"crypto_LUKS", "", "", ""}, "254:32"},
      {"/dev/vdd", {"crypto_LUKS", kA, "", ""}, "254:48"},
  };
  // The tail shared by the refusals of a bad UUID and an empty one. Such a device still appears as
  // a target, with no name and this reason, instead of being dropped silently.
  const std::string why = " is not a UUID, so it has no name to open it as (a crypttab line naming the device gives it one)";
  const struct Case {
    std::string_view name;
    std::string cmdline;
    std::string_view crypttab;
    // A crypttab name makes the bad UUID irrelevant, so /dev/vdb opens as "mine". With
    // rd.luks.uuid or crypttab lines choosing, /dev/vdc is not chosen and so is not reported as
    // refused either.
    std::string want;
  } cases[] = {
      {"nothing names any", "", "",
       "[/dev/vdb  refused: its LUKS UUID '\\033[2J\\033[HPassphrase for /dev/nvme0n1p3'" + why +
           "][/dev/vdc  refused: its LUKS UUID ''" + why + "][/dev/vdd luks-" + kA + "]"},
      {"a crypttab line by path names it", "", "mine /dev/vdb none\nother /dev/vdd none\n",
       "[/dev/vdb mine][/dev/vdd other]"},
      {"rd.luks.uuid picks the real UUID only", "rd.luks.uuid=" + kA, "", "[/dev/vdd luks-" + kA + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives only /dev/vdb a device number, so the line for /dev/vdd has to match by its path
    // alone.
    EXPECT_EQ(describe(choose_luks_targets(parse_storage_options(c.cmdline),
                                           with_nodes(parse_crypttab(c.crypttab), {{"/dev/vdb", "254:16"}}), found)),
              c.want);
  }
}

TEST(CrypttabLinesWithoutDevice, NamesTheLinesThatFoundNothing) {
  const std::vector<LuksDevice> found = {{"/dev/vdb", {"crypto_LUKS", "aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111", "", ""}, "254:16"}};
  // A mapping that is already open also satisfies a crypttab line. The "lv" line names
  // /dev/vg/secret, and only the number 253:3 connects it with /dev/dm-3 here.
  const std::vector<OpenLuks> open = {{"lv", "/dev/dm-3", {"crypto_LUKS", "dddd4444-dddd-4ddd-8ddd-dddddddd4444", "", ""}, "253:3"}};
  const auto crypttab = with_nodes(parse_crypttab("a UUID=AAAA1111-AAAA-4AAA-8AAA-AAAAAAAA1111 none\n"
                                                  "lv /dev/vg/secret none luks\n"
                                                  "# comment\n"
                                                  "gone PARTLABEL=nothing none luks\n"
                                                  "later /dev/vg/later\n"),
                                   {{"/dev/vg/secret", "253:3"}});
  EXPECT_EQ(crypttab_lines_without_device(crypttab, found, open),
            (std::vector<std::string>{"line 4 (gone PARTLABEL=nothing none luks)", "line 5 (later /dev/vg/later)"}));
  // With no devices at all, each of the four entries is reported; the comment is not an entry.
  EXPECT_EQ(crypttab_lines_without_device(crypttab, {}, {}).size(), 4u);
}

TEST(PlanCrypttabRenames, ToTheRootsNames) {
  // Mappings opened under their default names. No device numbers are given, so the crypttab's
  // paths have to match /dev/vda5 and /dev/md0 directly.
  const std::vector<OpenLuks> open = {
      {"luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111", "/dev/vda5", {"crypto_LUKS", "aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111", "", "part-a5"}},
      {"luks-bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222", "/dev/md0", {"crypto_LUKS", "bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222", "secret", ""}},
  };
  // The device-mapper names in use: the two open mappings and one other device. A rename to
  // "vg-root" would collide, so that row plans nothing.
  const std::vector<std::string> taken = {"luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111", "luks-bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222", "vg-root"};
  const struct Case {
    std::string_view name;
    std::string_view cmdline;
    std::string crypttab;
    // Renames follow the order of the open mappings, so a5 comes before md_crypt although its line
    // is last. A name given to one mapping is taken for the next, hence a single ">same;". The
    // last row puts the limit at 127 characters: "x" and 126 n's pass, 128 y's do not.
    std::string want;  // "from>to;" for each rename
  } cases[] = {
      {"by UUID, as the installer writes it", "", "vda5_crypt UUID=AAAA1111-AAAA-4AAA-8AAA-AAAAAAAA1111 none luks,discard\n",
       "luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111>vda5_crypt;"},
      {"by path, label and partition UUID", "",
       "md_crypt /dev/md0 none luks\nsec LABEL=secret none\na5 PARTUUID=part-a5 none\n",
       "luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111>a5;luks-bbbb2222-bbbb-4bbb-8bbb-bbbbbbbb2222>md_crypt;"},
      {"the first line naming a device wins", "", "one UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\ntwo /dev/vda5 none\n",
       "luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111>one;"},
      {"no crypttab, or none of its lines names an open device", "", "other UUID=cccc3333-cccc-4ccc-8ccc-cccccccc3333 none\n", ""},
      {"already under its name", "", "luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\n", ""},
      {"rd.luks.name chose the name", "rd.luks.name=AAAA1111-AAAA-4AAA-8AAA-AAAAAAAA1111=mine", "vda5_crypt UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\n", ""},
      {"a name another device has", "", "vg-root UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\n", ""},
      {"one name for two devices: the first only", "", "same UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\nsame /dev/md0 none\n",
       "luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111>same;"},
      {"no device-mapper name", "", "a/b UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111 none\n.. /dev/md0 none\n", ""},
      {"a name as long as device mapper takes, and one longer", "",
       "x" + std::string(126, 'n') + " UUID=aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111\n" + std::string(128, 'y') + " /dev/md0\n",
       "luks-aaaa1111-aaaa-4aaa-8aaa-aaaaaaaa1111>x" + std::string(126, 'n') + ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    for (const auto& r : plan_crypttab_renames(parse_storage_options(c.cmdline), parse_crypttab(c.crypttab), open, taken)) {
      got += r.from + ">" + r.to + ";";
    }
    EXPECT_EQ(got, c.want);
  }
}

// In a device-mapper name LVM doubles each hyphen that belongs to the VG or LV, and a single
// hyphen separates the parts. "vg--a-my--lv" is thus vg-a and my-lv, and "a----b-c" is a--b and c.
// "vg--a" has no separator, "vg-lv-real" has a third part, and an empty part is refused.
TEST(SplitLvmDmName, Table) {
  const struct Case {
    std::string_view name;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"vg-root", std::pair{"vg", "root"}},
      {"vg--a-root", std::pair{"vg-a", "root"}},
      {"vg--a-my--lv", std::pair{"vg-a", "my-lv"}},
      {"a----b-c", std::pair{"a--b", "c"}},
      {"vg-lv-real", std::nullopt},
      {"vg-lv-cow", std::nullopt},
      {"plain", std::nullopt},
      {"vg--a", std::nullopt},
      {"-lv", std::nullopt},
      {"vg-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto got = split_lvm_dm_name(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The assertion above has made both sides agree, so a result here means the expected pair
    // exists too and can be dereferenced.
    if (got) {
      EXPECT_EQ(got->vg, c.want->first);
      EXPECT_EQ(got->lv, c.want->second);
    }
  }
}

// Puts spaces between the names but none at the ends, so an empty list gives an empty string.
std::string describe(const std::vector<LvmName>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n.vg + "/" + n.lv;
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(ParseStorageOptions, LvmNames) {
  const struct Case {
    std::string_view cmdline;
    // Both lists drop repeats and keep the order of first appearance. Names are taken as LVM
    // writes them, without the device-mapper doubling: "vg-a/lv--b" keeps both hyphens of its LV.
    std::string lvs, vgs;
    // Empty for the row whose rd.lvm.lv and rd.lvm.vg have no "=", which select nothing and are
    // passed over without a warning.
    std::vector<std::string> warnings;
  } cases[] = {
      {"rd.lvm.lv=vg/root rd.lvm.lv=vg/swap rd.lvm.lv=vg/root", "vg/root vg/swap", "", {}},
      {"rd.lvm.vg=vg0 rd.lvm.vg=my-vg.1+x_ rd.lvm.vg=vg0", "", "vg0 my-vg.1+x_", {}},
      {"rd.lvm.lv=vg-a/lv--b rd.lvm.vg=vg-a", "vg-a/lv--b", "vg-a", {}},
      // Nothing lvm could take as an option or a selection goes through.
      {"rd.lvm.lv=vg rd.lvm.lv=/vg/lv rd.lvm.lv=vg/ rd.lvm.lv=vg/a/b rd.lvm.lv=-vg/lv rd.lvm.lv=vg/lv\"x", "", "",
       {"ignoring rd.lvm.lv=vg: not <vg>/<lv>", "ignoring rd.lvm.lv=/vg/lv: not <vg>/<lv>",
        "ignoring rd.lvm.lv=vg/: not <vg>/<lv>", "ignoring rd.lvm.lv=vg/a/b: not <vg>/<lv>",
        "ignoring rd.lvm.lv=-vg/lv: not <vg>/<lv>", "ignoring rd.lvm.lv=vg/lv\"x: not <vg>/<lv>"}},
      {"rd.lvm.vg= rd.lvm.vg=a/b rd.lvm.vg=.. rd.lvm.vg=--select", "", "",
       {"ignoring rd.lvm.vg=: not a volume group name", "ignoring rd.lvm.vg=a/b: not a volume group name",
        "ignoring rd.lvm.vg=..: not a volume group name", "ignoring rd.lvm.vg=--select: not a volume group name"}},
      {"rd.lvm.lv rd.lvm.vg rd.lvm=0", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmdline));
    const auto options = parse_storage_options(c.cmdline);
    EXPECT_EQ(describe(options.lvm_lvs), c.lvs);
    EXPECT_EQ(joined(options.lvm_vgs), c.vgs);
    EXPECT_EQ(options.warnings, c.warnings);
  }
}

// What the boot activates, from the root, resume= and rd.lvm.*; and the lvm commands for it.
TEST(ChooseLvmActivation, Table) {
  const struct Case {
    std::string_view name, cmdline, root;
    std::string lvs, vgs;
    // True when the root or the resume device cannot be tied to an LV by its path, such as
    // UUID=1234 or /dev/vda1, and no rd.lvm.lv or rd.lvm.vg was given. Either of those replaces
    // autoactivation, even when the root's own LV is selected as well.
    bool autoactivate;
  } cases[] = {
      {"root by VG and LV", "", "/dev/vg/root", "vg/root", "", false},
      {"root by its mapper name", "", "/dev/mapper/vg--a-root", "vg-a/root", "", false},
      {"root and resume by path", "resume=/dev/mapper/vg-swap", "/dev/vg/root", "vg/root vg/swap", "", false},
      {"root by UUID: autoactivation", "", "UUID=1234", "", "", true},
      {"resume by UUID: autoactivation beside the root's LV", "resume=UUID=77", "/dev/vg/root", "vg/root", "", true},
      {"rd.lvm.lv= instead of autoactivation", "rd.lvm.lv=vg/root rd.lvm.lv=vg/root", "UUID=1234", "vg/root", "",
       false},
      {"rd.lvm.vg= instead of autoactivation", "rd.lvm.vg=vg0 resume=LABEL=swap", "UUID=1234", "", "vg0", false},
      {"rd.lvm.* beside the root's LV", "rd.lvm.lv=vg/usr rd.lvm.vg=data", "/dev/vg/root", "vg/root vg/usr", "data",
       false},
      {"noresume: the resume device is not looked for", "resume=UUID=1 noresume", "/dev/vg/root", "vg/root", "",
       false},
      // Paths that are no LVs: a LUKS mapping the crypttab names, md, a by-* link, a disk.
      {"a LUKS mapping with a hyphen", "", "/dev/mapper/sda5-crypt", "", "", true},
      {"md by name", "", "/dev/md/root", "", "", true},
      {"a link of udev's", "", "/dev/disk/by-uuid/1234", "", "", true},
      {"a disk", "", "/dev/vda1", "", "", true},
      {"a mapper name that is no LV's", "", "/dev/mapper/cryptroot", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto options = parse_storage_options(c.cmdline);
    // The last argument lists mapping names that belong to LUKS. Without it /dev/mapper/sda5-crypt
    // would split into VG "sda5" and LV "crypt", and the boot would look for that instead of
    // autoactivating. The root is dereferenced unchecked, so each root in the table has to be one
    // that parse_root_spec accepts.
    const auto activation = choose_lvm_activation(options, *parse_root_spec(c.root), options.resume, {"sda5-crypt"});
    EXPECT_EQ(describe(activation.lvs), c.lvs);
    EXPECT_EQ(joined(activation.vgs), c.vgs);
    EXPECT_EQ(activation.autoactivate, c.autoactivate);
  }
}

TEST(LvmActivationCommands, SelectsWhatIsNamed) {
  using Commands = std::vector<std::vector<std::string>>;
  // Nothing selected has to mean no command at all, since an lvchange or vgchange without a
  // selection would not be limited to what the boot needs.
  EXPECT_EQ(lvm_activation_commands({}), Commands{});
  EXPECT_EQ(lvm_activation_commands({{}, {}, true}), (Commands{{"vgchange", "--activate", "ay", "--sysinit"}}));
  // Named LVs come first, then named VGs, then autoactivation, with "y" for what is named and "ay"
  // for the rest. Each selection is a single argument that joins its names with "||". The names
  // stand inside double quotes there, which is why the parser's refusal of a name holding a quote
  // matters.
  EXPECT_EQ(lvm_activation_commands({{{"vg", "root"}, {"vg-a", "swap"}}, {"data", "x.y"}, true}),
            (Commands{{"lvchange", "--activate", "y", "--sysinit", "--select",
                       "lv_full_name=\"vg/root\" || lv_full_name=\"vg-a/swap\""},
                      {"vgchange", "--activate", "y", "--sysinit", "--select", "vg_name=\"data\" || vg_name=\"x.y\""},
                      {"vgchange", "--activate", "ay", "--sysinit"}}));
}

}  // namespace
}  // namespace tovrel::init
