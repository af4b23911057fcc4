/*
 * Feeds LoadOrder lists of made-up modules and checks the order in which it hands them out. Hints
 * about present devices and root file system types go in through add_device() and add_fs_type(),
 * before or between loads. Then next() names an index, item() turns it into a module and
 * mark_done() retires it, until next() comes back empty. The blacklist test needs no LoadOrder:
 * kept_out_by_blacklist() judges a whole list at once.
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
  // Left out, `modinfo` is an empty ModuleInfo, a module known to need nothing; std::nullopt has
  // to be passed for an unreadable one. `name` is read twice, so only `modinfo` is moved from.
  return {"/lib/modules/6.1.0/kernel/" + name + ".ko", module_name_of_path(name), std::move(modinfo)};
}

using Strings = std::vector<std::string>;

// All four lists have the same type, so the compiler accepts them in a wrong order: hard needs,
// soft needs before, soft needs after, aliases. `firmware` stays empty.
ModuleInfo info(Strings depends, Strings soft_pre, Strings soft_post, Strings aliases) {
  ModuleInfo i;
  i.depends = std::move(depends);
  i.soft_pre = std::move(soft_pre);
  i.soft_post = std::move(soft_post);
  i.aliases = std::move(aliases);
  return i;
}
ModuleInfo needs(Strings depends) { return info(std::move(depends), {}, {}, {}); }
// A pattern may hold `*`; a device's modalias, or "fs-" with a file system type after it, is
// matched against it.
ModuleInfo aliases(Strings patterns) { return info({}, {}, {}, std::move(patterns)); }

// Loads everything, each module as soon as next() names it, and returns the names in order.
std::vector<std::string> load_all(LoadOrder& order) {
  std::vector<std::string> loaded;
  while (const auto next = order.next()) {
    loaded.push_back(order.item(*next).name);
    order.mark_done(*next);
    // With three modules the fourth name ends the loop, so a next() that never runs dry gives a
    // failed test and not a hang.
    if (loaded.size() > order.size()) break;  // a module named twice: fails the comparison
  }
  return loaded;
}

struct Case {
  const char* name;
  std::vector<LoadItem> items;
  std::vector<std::string> devices;   // modaliases present from the start
  std::vector<std::string> fs_types;  // what the root turned out to be
  std::vector<std::string> want;
};

// A hint pulls its module forward along with what must load before it; otherwise the list order
// holds. The type "ext4" matches the alias fs-ext4, whose module needs jbd2 and mbcache and,
// softly, crc32c, which crc32c_generic provides: these three load in list order, then ext4, and
// only then xfs and crc16.
TEST(LoadOrder, Table) {
  const ModuleInfo virtio_pci = info({"virtio", "virtio_ring"}, {}, {}, {"pci:v00001AF4d*sv*sd*bc*sc*i*"});
  // crc32c is an alias that other modules claim, not the name of a module in these lists. The
  // three fs- aliases let the type ext2 find ext4 too.
  const ModuleInfo ext4 = info({"jbd2", "mbcache"}, {"crc32c"}, {}, {"fs-ext4", "fs-ext3", "fs-ext2"});
  // Some rows expect a hint to change nothing. In the CPU row the pattern would match the device
  // string as a glob, yet `a` stays first. In the row without .modinfo, c stays behind a and b
  // because what it needs is unknown.
  const Case cases[] = {
      {"without hints the list order holds", {module("a"), module("b"), module("c")}, {}, {}, {"a", "b", "c"}},
      {"the driver of a present device comes first, after what it needs",
       {module("ahci", aliases({"pci:v00008086d00002922sv*sd*bc*sc*i*"})), module("virtio"), module("virtio_ring"),
        module("virtio_pci", virtio_pci)},
       {"pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00"},
       {},
       {"virtio", "virtio_ring", "virtio_pci", "ahci"}},
      {"the root's file system module comes first, with its needs and pre soft dependencies",
       {module("xfs", aliases({"fs-xfs"})), module("crc32c_generic", aliases({"crc32c", "crypto-crc32c"})),
        module("crc16"), module("jbd2"), module("mbcache"), module("ext4", ext4)},
       {},
       {"ext4"},
       {"crc32c_generic", "jbd2", "mbcache", "ext4", "xfs", "crc16"}},
      {"a file system type is found through an fs- alias",
       {module("xfs", aliases({"fs-xfs"})), module("jbd2"), module("mbcache"), module("ext4", ext4)},
       {},
       {"ext2"},
       {"jbd2", "mbcache", "ext4", "xfs"}},
      {"a soft dependency named by alias pulls every provider",
       {module("crc32c_intel", aliases({"crc32c", "crypto-crc32c-intel"})), module("zstd"),
        module("crc32c_generic", aliases({"crc32c"})), module("libcrc32c", info({}, {"crc32c"}, {}, {}))},
       {},
       {},
       {"crc32c_intel", "zstd", "crc32c_generic", "libcrc32c"}},
      {"... and they come before the module when it is wanted",
       {module("xfs", aliases({"fs-xfs"})), module("crc32c_intel", aliases({"crc32c"})),
        module("crc32c_generic", aliases({"crc32c"})),
        module("libcrc32c", info({}, {"crc32c"}, {}, {"fs-lib"}))},
       {},
       {"lib"},
       {"crc32c_intel", "crc32c_generic", "libcrc32c", "xfs"}},
      {"a post soft dependency stays after its module",
       {module("a", info({}, {}, {"b"}, {})), module("b", aliases({"virtio:d00000002v*"})), module("c")},
       {"virtio:d00000002v00001AF4"},
       {},
       {"a", "b", "c"}},
      {"a module without .modinfo waits for everything before it",
       {module("a"), module("b"), module("c", std::nullopt), module("d")},
       {},
       {"c"},
       {"a", "b", "c", "d"}},
      {"a need the list orders the other way round is left to the list",
       {module("a", needs({"b"})), module("b", aliases({"fs-b"}))},
       {},
       {"b"},
       {"b", "a"}},
      {"CPU feature aliases do not count",
       {module("a"), module("crc32c_intel", aliases({"cpu:type:x86,ven*fam*mod*:feature:*0094*"}))},
       {"cpu:type:x86,ven0000fam0006mod003F:feature:,0000,0094"},
       {},
       {"a", "crc32c_intel"}},
      {"an alias with a wildcard before its first colon still matches",
       {module("a"), module("acpi_thing", aliases({"acpi*:PNP0A03:*"}))},
       {"acpi:PNP0A03:"},
       {},
       {"acpi_thing", "a"}},
      {"devices and types that nothing provides change nothing",
       {module("a"), module("b", aliases({"pci:v00008086d*sv*sd*bc*sc*i*"}))},
       {"pci:v00001B36d00000010sv*", "usb:v1234p5678d0100dc00dsc00dp00ic03isc01ip01in00"},
       {"f2fs"},
       {"a", "b"}},
      {"an empty list", {}, {"pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00"}, {"ext4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOrder order(c.items);
    for (const auto& device : c.devices) order.add_device(device);
    for (const auto& type : c.fs_types) order.add_fs_type(type);
    EXPECT_EQ(load_all(order), c.want);
  }
}

// Devices appear while modules load: virtio_pci's probe brings the virtio block device, whose
// driver then jumps the queue, and the root's type comes last of all.
TEST(LoadOrder, FollowsDevicesAsTheyAppear) {
  LoadOrder order({module("ahci"), module("virtio"),
                   module("virtio_pci", info({"virtio"}, {}, {}, {"pci:v00001AF4d*"})),
                   module("xfs", aliases({"fs-xfs"})), module("ext4", aliases({"fs-ext4"})),
                   module("virtio_blk", info({"virtio"}, {}, {}, {"virtio:d00000002v*"}))});
  order.add_device("pci:v00001AF4d00001001sv00001AF4sd00000002bc01sc00i00");
  std::vector<std::string> loaded;
  // ASSERT_TRUE returns from the lambda alone, which must therefore return void. It keeps an empty
  // `next` from being dereferenced; the test itself runs on to the comparison of `loaded`.
  auto load_next = [&] {
    const auto next = order.next();
    ASSERT_TRUE(next);
    loaded.push_back(order.item(*next).name);
    order.mark_done(*next);
  };
  // The PCI device asks for virtio_pci, which needs virtio, so these two go ahead of ahci, the
  // first in the list.
  load_next();
  load_next();
  // virtio is already done, so virtio_blk has nothing to wait for and goes next from last place in
  // the list.
  order.add_device("virtio:d00000002v00001AF4");
  load_next();
  order.add_fs_type("ext4");
  load_next();
  // Seen again after its driver is loaded: nothing to do.
  order.add_device("virtio:d00000002v00001AF4");
  load_next();
  load_next();
  EXPECT_EQ(loaded, (std::vector<std::string>{"virtio", "virtio_pci", "virtio_blk", "ext4", "ahci", "xfs"}));
  // All six are done, and the repeated device has not brought virtio_blk back.
  EXPECT_FALSE(order.next());
}

// A module that failed to load is marked done like any other, so what follows it still loads
// (and fails or not on its own).
TEST(LoadOrder, AFailedModuleHoldsNothingUp) {
  LoadOrder order({module("jbd2"), module("ext4", needs({"jbd2"})), module("vfat")});
  order.add_fs_type("ext4");
  ASSERT_EQ(order.next(), 0u);
  // mark_done() takes the index alone; no outcome is passed, so a failed load looks the same to
  // LoadOrder as a good one.
  order.mark_done(0);
  EXPECT_EQ(order.next(), 1u);
}

// A blacklisted module stays out unless a module that loads needs it, however indirectly.
TEST(LoadOrder, BlacklistKeepsOutWhatNothingLoadedNeeds) {
  const std::vector<LoadItem> items = {module("libcrc32c"), module("zstd"),    module("btrfs", needs({"libcrc32c"})),
                                       module("dm_mod"),    module("dm_crypt", needs({"dm_mod"})),
                                       module("raid", std::nullopt)};
  // `want` has one flag per module, in the order of `items`; true means kept out.
  const struct {
    const char* name;
    std::set<std::string> blacklist;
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
    // Only modules that stay count as needing others. With libcrc32c alone on the blacklist, btrfs
    // still loads and keeps it in; with btrfs listed too, which nothing needs, both go out.
    EXPECT_EQ(kept_out_by_blacklist(items, c.blacklist), c.want);
  }
}

}  // namespace
}  // namespace tovrel::init
