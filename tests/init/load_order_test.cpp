/*
 * Exercises the choice and order of kernel modules to load from a fixed list. A test builds the
 * list with small helpers, tells LoadOrder which devices, file system types and module names are
 * present, then alternates next() and mark_done() and compares the names that come out. Requests
 * may also arrive between two loads, and drop_unnamed() takes back those that did not come by
 * name. The last test covers kept_out_by_blacklist(), which works on the same items without a
 * LoadOrder.
 */
#include "init/load_order.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::init {
namespace {

// A module of the list: its name, and what its .modinfo says (nothing: unreadable).
LoadItem module(std::string name, std::optional<ModuleInfo> modinfo = ModuleInfo{}) {
  // Leaving out modinfo gives a readable but empty ModuleInfo: no needs and no aliases. That is
  // not the same as std::nullopt, which has to be passed explicitly and makes the module wait for
  // those before it in the list.
  return {"/lib/modules/6.1.0/kernel/" + name + ".ko", module_name_of_path(name), std::move(modinfo)};
}

using Strings = std::vector<std::string>;

// All four lists have the same type, so swapping two arguments still compiles. The order is hard
// needs, soft dependencies before, soft dependencies after, then alias patterns.
ModuleInfo info(Strings depends, Strings soft_pre, Strings soft_post, Strings aliases) {
  ModuleInfo i;
  i.depends = std::move(depends);
  i.soft_pre = std::move(soft_pre);
  i.soft_post = std::move(soft_post);
  i.aliases = std::move(aliases);
  return i;
}
ModuleInfo needs(Strings depends) { return info(std::move(depends), {}, {}, {}); }
ModuleInfo aliases(Strings patterns) { return info({}, {}, {}, std::move(patterns)); }

// Loads what the order wants, each module as soon as next() names it, and returns the names in
// order.
std::vector<std::string> load_all(LoadOrder& order) {
  // Works on the caller's LoadOrder, not a copy, so whatever was marked done before the call is
  // missing from the result, as NamedModulesOutlastTheDrop relies on.
  std::vector<std::string> loaded;
  while (const auto next = order.next()) {
    loaded.push_back(order.item(*next).name);
    // Marked before next() is asked again: this is the step that lets the order move on to the
    // module after it.
    order.mark_done(*next);
    // Keeps a faulty order from looping forever. With three modules in the list it stops after a
    // fourth name, and four names cannot equal an expected list of distinct modules.
    if (loaded.size() > order.size()) break;  // a module named twice: fails the comparison
  }
  return loaded;
}

// The order of `items` is an input of its own: in these rows the wanted modules come out in list
// order, not in the order they were asked for. "dm-crypt" is named before raid1, yet dm_mod,
// dm_crypt, raid1 follows the list.
struct Case {
  const char* name;
  std::vector<LoadItem> items;
  std::vector<std::string> devices;   // modaliases present from the start
  // "*" stands for a type that could not be told and asks for the modules with a file system
  // alias, plus what they need.
  std::vector<std::string> fs_types;  // what the root turned out to be
  std::vector<std::string> modules;   // named for loading whatever the hardware
  std::vector<std::string> want;
};

// Some rows turn on what is absent. The module without .modinfo is found by its name "c", pulls in
// a and b in front of it, and leaves d alone. The CPU feature row has a pattern that does fit the
// device's text, so the empty result comes from ignoring that kind of alias and not from a
// mismatch.
TEST(LoadOrder, Table) {
  // The pattern leaves everything after the vendor open, so the device pci:v00001AF4d00001001...
  // fits it, while the ahci pattern beside it wants vendor 00008086 and stays out.
  const ModuleInfo virtio_pci = info({"virtio", "virtio_ring"}, {}, {}, {"pci:v00001AF4d*sv*sd*bc*sc*i*"});
  // The soft dependency is a name that only an alias provides: in the "ext4" row it resolves to
  // crc32c_generic. In the "ext2" row no module offers crc32c, and ext4 must load all the same,
  // since a soft dependency is no condition.
  const ModuleInfo ext4 = info({"jbd2", "mbcache"}, {"crc32c"}, {}, {"fs-ext4", "fs-ext3", "fs-ext2"});
  const Case cases[] = {
      {"without a device, a type or a name nothing loads", {module("a"), module("b"), module("c")}, {}, {}, {}, {}},
      {"the driver of a present device loads after what it needs, not the driver of an absent one",
       {module("ahci", aliases({"pci:v00008086d00002922sv*sd*bc*sc*i*"})), module("virtio"), module("virtio_ring"),
        module("virtio_pci", virtio_pci)},
       {"pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00"},
       {},
       {},
       {"virtio", "virtio_ring", "virtio_pci"}},
      {"the root's file system module, with its needs and pre soft dependencies, and no other",
       {module("xfs", aliases({"fs-xfs"})), module("crc32c_generic", aliases({"crc32c", "crypto-crc32c"})),
        module("crc16"), module("jbd2"), module("mbcache"), module("ext4", ext4)},
       {},
       {"ext4"},
       {},
       {"crc32c_generic", "jbd2", "mbcache", "ext4"}},
      {"a file system type is found through an fs- alias",
       {module("xfs", aliases({"fs-xfs"})), module("jbd2"), module("mbcache"), module("ext4", ext4)},
       {},
       {"ext2"},
       {},
       {"jbd2", "mbcache", "ext4"}},
      {"every file system module for a type nothing names",
       {module("ahci", aliases({"pci:v00008086d*"})), module("jbd2"), module("xfs", aliases({"fs-xfs"})),
        module("ext4", info({"jbd2"}, {}, {}, {"fs-ext4"}))},
       {},
       {"*"},
       {},
       {"jbd2", "xfs", "ext4"}},
      {"a soft dependency named by alias pulls every provider",
       {module("crc32c_intel", aliases({"crc32c", "crypto-crc32c-intel"})), module("zstd"),
        module("crc32c_generic", aliases({"crc32c"})), module("libcrc32c", info({}, {"crc32c"}, {}, {}))},
       {},
       {},
       {"libcrc32c"},
       {"crc32c_intel", "crc32c_generic", "libcrc32c"}},
      {"a post soft dependency loads after its module",
       {module("a", info({}, {}, {"b"}, {})), module("b"), module("c")}, {}, {}, {"a"}, {"a", "b"}},
      {"a module named with '-' or by its path, and what it needs",
       {module("dm_mod"), module("dm_crypt", needs({"dm-mod"})), module("raid1")},
       {},
       {},
       {"dm-crypt", "/lib/modules/6.1.0/kernel/drivers/md/raid1.ko"},
       {"dm_mod", "dm_crypt", "raid1"}},
      {"a module without .modinfo waits for everything before it",
       {module("a"), module("b"), module("c", std::nullopt), module("d")},
       {},
       {"c"},
       {},
       {"a", "b", "c"}},
      {"a need the list orders the other way round is left to the list, and loads",
       {module("a", needs({"b"})), module("b", aliases({"fs-b"}))},
       {},
       {},
       {"a"},
       {"a", "b"}},
      {"CPU feature aliases do not count",
       {module("a"), module("crc32c_intel", aliases({"cpu:type:x86,ven*fam*mod*:feature:*0094*"}))},
       {"cpu:type:x86,ven0000fam0006mod003F:feature:,0000,0094"},
       {},
       {},
       {}},
      {"devices, types and names that nothing provides change nothing",
       {module("a"), module("b", aliases({"pci:v00008086d*sv*sd*bc*sc*i*"}))},
       {"pci:v00001B36d00000010sv*", "usb:v1234p5678d0100dc00dsc00dp00ic03isc01ip01in00"},
       {"f2fs"},
       {"nouveau"},
       {}},
      {"an empty list", {}, {"pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00"}, {"ext4"}, {"ext4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new order for each row, because requests and done marks pile up inside it. All requests go
    // in before the first next(); FollowsDevicesAsTheyAppear covers those that come later.
    LoadOrder order(c.items);
    for (const auto& device : c.devices) order.add_device(device);
    for (const auto& type : c.fs_types) order.add_fs_type(type);
    for (const auto& name : c.modules) order.add_module(name);
    EXPECT_EQ(load_all(order), c.want);
  }
}

// A driver's alias against a device's modalias, as sysfs and uevents give them for each bus,
// and lines no kernel writes.
TEST(LoadOrder, AliasMatching) {
  // Exceeds kMaxModalias by the 14 characters of its prefix and would otherwise fit "usb:*", so
  // only its length can keep the driver out.
  const std::string long_line = "usb:v1D6Bp0002" + std::string(kMaxModalias, '0');
  const struct {
    const char* name;
    const char* alias;
    std::string modalias;
    bool loads;
  } cases[] = {
      {"pci, by vendor and device", "pci:v00008086d00002922sv*sd*bc*sc*i*",
       "pci:v00008086d00002922sv00001AF4sd00001100bc01sc06i01", true},
      {"pci, by class: an NVMe controller", "pci:v*d*sv*sd*bc01sc08i02*",
       "pci:v00001B36d00000010sv00001AF4sd00001100bc01sc08i02", true},
      {"pci, another class", "pci:v*d*sv*sd*bc01sc08i02*", "pci:v00001B36d0000000Dsv00001AF4sd00001100bc0Csc03i30",
       false},
      {"a character range", "pci:v00001AF4d0000104[0-9]sv*", "pci:v00001AF4d00001042sv00001AF4sd00001100bc01", true},
      {"outside the range", "pci:v00001AF4d0000104[0-9]sv*", "pci:v00001AF4d00001050sv00001AF4sd00001100bc01", false},
      {"a single-character wildcard", "virtio:d0000000?v*", "virtio:d00000002v00001AF4", true},
      {"usb, a mass storage interface", "usb:v*p*d*dc*dsc*dp*ic08isc06ip50in*",
       "usb:v46F4p0001d0000dc00dsc00dp00ic08isc06ip50in00", true},
      {"usb, a hub's interface", "usb:v*p*d*dc*dsc*dp*ic08isc06ip50in*",
       "usb:v1D6Bp0002d0601dc09dsc00dp01ic09isc00ip00in00", false},
      {"virtio, a block device", "virtio:d00000002v*", "virtio:d00000002v00001AF4", true},
      {"virtio, a network device", "virtio:d00000002v*", "virtio:d00000001v00001AF4", false},
      {"scsi, a disk", "scsi:t-0x00*", "scsi:t-0x00", true},
      {"scsi, a CD drive", "scsi:t-0x00*", "scsi:t-0x05", false},
      {"hid, a keyboard", "hid:b*g0001v*p*", "hid:b0003g0001v00000627p00000001", true},
      {"serio, a keyboard port", "serio:ty06pr*id*ex*", "serio:ty06pr00id00ex00", true},
      {"acpi, a wildcard before the colon", "acpi*:PNP0303:*", "acpi:PNP0303:", true},
      {"platform", "platform:i8042", "platform:i8042", true},
      {"of, a device tree compatible", "of:N*T*Cvirtio,mmio", "of:NvirtioT(null)Cvirtio,mmio", true},
      {"another bus with the same text", "usb:v*p*", "pci:v*p*", false},
      {"a CPU feature", "cpu:type:x86,ven*fam*mod*:feature:*0094*", "cpu:type:x86,ven0000fam0006mod003F:feature:,0094",
       false},
      {"a line longer than sysfs shows", "usb:*", long_line, false},
      {"a line feed inside", "usb:*", "usb:v1D6Bp0002\nic08", false},
      {"an empty line", "*", "", false},
  };
  // In the last three rows the pattern would fit the text as a plain wildcard match; the line
  // itself is what has to be refused, for its length, its line feed or being empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single module that nobody asks for by name or type, so next() has a value only when the
    // alias matched the device.
    LoadOrder order({module("driver", aliases({c.alias}))});
    order.add_device(c.modalias);
    EXPECT_EQ(order.next().has_value(), c.loads);
  }
}

// Devices appear while modules load: virtio_pci's probe brings the virtio block device, whose
// driver then loads, and the root's type comes last of all; what nothing asks for stays.
TEST(LoadOrder, FollowsDevicesAsTheyAppear) {
  // virtio_blk stands last in the list, behind ext4, and still loads before it, because the root's
  // type is not known yet when the block device appears. next() therefore has to go back to an
  // earlier position once a later request wants it.
  LoadOrder order({module("ahci"), module("virtio"),
                   module("virtio_pci", info({"virtio"}, {}, {}, {"pci:v00001AF4d*"})),
                   module("xfs", aliases({"fs-xfs"})), module("ext4", aliases({"fs-ext4"})),
                   module("virtio_blk", info({"virtio"}, {}, {}, {"virtio:d00000002v*"}))});
  order.add_device("pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00");
  std::vector<std::string> loaded;
  // ASSERT_TRUE returns from the lambda alone, so after a failed step the test runs on; the
  // comparison at the end then shows which names are missing.
  auto load_next = [&] {
    const auto next = order.next();
    ASSERT_TRUE(next);
    loaded.push_back(order.item(*next).name);
    order.mark_done(*next);
  };
  // One device, two loads: virtio first because virtio_pci needs it, then virtio_pci itself.
  load_next();
  load_next();
  // virtio_blk needs virtio too, but that one is already done, so a single load follows.
  order.add_device("virtio:d00000002v00001AF4");
  load_next();
  order.add_fs_type("ext4");
  load_next();
  // Seen again after its driver is loaded: nothing to do.
  order.add_device("virtio:d00000002v00001AF4");
  // ahci and xfs are still not loaded at this point, and must not be offered either: nothing has
  // asked for them.
  EXPECT_FALSE(order.next());
  EXPECT_EQ(loaded, (std::vector<std::string>{"virtio", "virtio_pci", "virtio_blk", "ext4"}));
}

// At the switch, what devices asked for and is not in yet is dropped; the modules named for
// loading, and what they need, still load.
TEST(LoadOrder, NamedModulesOutlastTheDrop) {
  // Positions matter below: virtio_blk is 0, jbd2 1, ext4 2, nvme_core 3 and nvme 4.
  LoadOrder order({module("virtio_blk", aliases({"virtio:d00000002v*"})), module("jbd2"),
                   module("ext4", info({"jbd2"}, {}, {}, {"fs-ext4"})), module("nvme_core"),
                   module("nvme", needs({"nvme_core"}))});
  order.add_device("virtio:d00000002v00001AF4");
  order.add_fs_type("ext4");
  order.add_module("nvme");
  // next() returns a position in the list. The device's driver comes first as it stands first,
  // although a type and a name have been asked for as well.
  ASSERT_EQ(order.next(), 0u);
  order.mark_done(0);
  // Takes out ext4, wanted for the file system type, and with it jbd2, which nothing else needs.
  // nvme_core was not named itself but stays, as nvme cannot load without it.
  order.drop_unnamed();
  EXPECT_EQ(load_all(order), (std::vector<std::string>{"nvme_core", "nvme"}));
}

// A module that failed to load is marked done like any other, so what follows it still loads
// (and fails or not on its own).
TEST(LoadOrder, AFailedModuleHoldsNothingUp) {
  // mark_done() is given just the position and no result, so a failed load looks the same to the
  // order as a good one. ext4 must still be offered after jbd2, or one failure would end the
  // chain; vfat is there to show that the next in line is not simply taken.
  LoadOrder order({module("jbd2"), module("ext4", needs({"jbd2"})), module("vfat")});
  order.add_fs_type("ext4");
  ASSERT_EQ(order.next(), 0u);
  order.mark_done(0);
  EXPECT_EQ(order.next(), 1u);
}

// A blacklisted module stays out unless a module that loads needs it, however indirectly.
TEST(LoadOrder, BlacklistKeepsOutWhatNothingLoadedNeeds) {
  // The expected flags follow these positions: libcrc32c 0, zstd 1, btrfs 2, dm_mod 3, dm_crypt 4,
  // raid 5. raid has no readable .modinfo, and that alone keeps nothing in: libcrc32c stands
  // before it and is still kept out once btrfs is blacklisted too.
  const std::vector<LoadItem> items = {module("libcrc32c"), module("zstd"),    module("btrfs", needs({"libcrc32c"})),
                                       module("dm_mod"),    module("dm_crypt", needs({"dm_mod"})),
                                       module("raid", std::nullopt)};
  const struct {
    const char* name;
    std::set<std::string> blacklist;
    // True means kept out, one flag for each item in list order, so adding an item means a new
    // flag in every row.
    std::vector<bool> want;
  } cases[] = {
      {"no blacklist", {}, {false, false, false, false, false, false}},
      {"a module nothing needs", {"btrfs"}, {false, false, true, false, false, false}},
      {"a module another needs stays in", {"libcrc32c"}, {false, false, false, false, false, false}},
      {"both out when only the blacklisted one needs the other", {"btrfs", "libcrc32c"},
       {true, false, true, false, false, false}},
      {"a chain kept in by its last link", {"dm_mod"}, {false, false, false, false, false, false}},
      {"names not in the list change nothing", {"nouveau"}, {false, false, false, false, false, false}},
      {"a module without .modinfo can be kept out", {"raid"}, {false, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With only libcrc32c blacklisted, btrfs still loads and needs it, so no flag is set. With
    // both blacklisted, btrfs is out, nothing that loads needs libcrc32c any more, and flags 0 and
    // 2 are set.
    EXPECT_EQ(kept_out_by_blacklist(items, c.blacklist), c.want);
  }
}

}  // namespace
}  // namespace tovrel::init
