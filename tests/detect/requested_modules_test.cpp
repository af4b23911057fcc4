/*
 * Checks which kernel modules an image asks for, in what order, and which diagnostics go with
 * them. KernelTree lays a small module tree in a temporary root, and the tests add mount tables
 * and sysfs links as a host would have them, then load a ModuleGraph and call
 * build_requested_modules. Requests come from the default list, detection, configured storage
 * layers, the network option and the user, and a module already handled is not asked for again.
 * The last two tests call push_optional_module_request directly, for its duplicate handling and
 * the wording of its warning. Files must be in the tree before the graph is loaded or detection
 * runs.
 */
#include "detect/requested_modules.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using Names = std::vector<std::string>;
using testing::TempTree;

// A kernel that has most default modules as files, two built in (ext4, virtio_ring), one missing
// (nvme) and one in two files (loop).
constexpr std::string_view kModulesDep =
    "kernel/drivers/ata/ahci.ko.zst: kernel/drivers/ata/libahci.ko.zst\n"
    "kernel/drivers/ata/libahci.ko.zst:\n"
    "kernel/drivers/scsi/sd_mod.ko.zst:\n"
    "kernel/drivers/scsi/sr_mod.ko.zst: kernel/drivers/cdrom/cdrom.ko.zst\n"
    "kernel/drivers/cdrom/cdrom.ko.zst:\n"
    "kernel/fs/xfs/xfs.ko.zst:\n"
    "kernel/fs/btrfs/btrfs.ko.zst:\n"
    "kernel/fs/fat/vfat.ko.zst: kernel/fs/fat/fat.ko.zst\n"
    "kernel/fs/fat/fat.ko.zst:\n"
    "kernel/drivers/virtio/virtio_pci.ko.zst:\n"
    "kernel/drivers/block/virtio_blk.ko.zst:\n"
    "kernel/drivers/scsi/virtio_scsi.ko.zst:\n"
    "kernel/drivers/net/virtio_net.ko.zst:\n"
    "kernel/drivers/hid/usbhid/usbhid.ko.zst:\n"
    "kernel/drivers/usb/host/xhci-hcd.ko.zst:\n"
    "kernel/drivers/usb/host/xhci-pci.ko.zst: kernel/drivers/usb/host/xhci-hcd.ko.zst\n"
    "kernel/drivers/usb/storage/usb-storage.ko.zst:\n"
    "kernel/drivers/md/dm-mod.ko.zst:\n"
    "kernel/drivers/md/dm-crypt.ko.zst: kernel/drivers/md/dm-mod.ko.zst\n"
    "kernel/drivers/block/loop.ko.zst:\n"
    "extra/loop.ko:\n";
// Built-in modules have no file to load, so asking for one by default or through detection adds no
// request and prints no warning.
constexpr std::string_view kModulesBuiltin = "kernel/fs/ext4/ext4.ko\nkernel/drivers/virtio/virtio_ring.ko\n";

// The order counts, since the vectors are compared element by element. Dependencies are not added
// here: ahci needs libahci and sr_mod needs cdrom, yet neither is listed. dm-crypt is in the tree
// but not a default, which is why the cases below use it as a module that only another source can
// bring.
const Names kDefaultRequests = {
    "kernel/drivers/ata/ahci.ko.zst",         "kernel/drivers/scsi/sd_mod.ko.zst",
    "kernel/drivers/scsi/sr_mod.ko.zst",      "kernel/fs/xfs/xfs.ko.zst",
    "kernel/fs/btrfs/btrfs.ko.zst",           "kernel/fs/fat/vfat.ko.zst",
    "kernel/fs/fat/fat.ko.zst",               "kernel/drivers/virtio/virtio_pci.ko.zst",
    "kernel/drivers/block/virtio_blk.ko.zst", "kernel/drivers/scsi/virtio_scsi.ko.zst",
    "kernel/drivers/net/virtio_net.ko.zst",   "kernel/drivers/hid/usbhid/usbhid.ko.zst",
    "kernel/drivers/usb/host/xhci-hcd.ko.zst", "kernel/drivers/usb/host/xhci-pci.ko.zst",
    "kernel/drivers/usb/storage/usb-storage.ko.zst", "kernel/drivers/md/dm-mod.ko.zst",
};
// Only the missing and the ambiguous default are reported; the built-in ext4 and virtio_ring pass
// in silence.
constexpr std::string_view kDefaultWarnings =
    "warning: skipping default module 'nvme' for kernel 6.1.0-test: module 'nvme' not found in "
    "/lib/modules/6.1.0-test/modules.dep\n"
    "warning: skipping default module 'loop' for kernel 6.1.0-test: module 'loop' is ambiguous, use a path: "
    "kernel/drivers/block/loop.ko.zst, extra/loop.ko\n";

// That kernel's module tree in a temporary root, and a configuration that reads it.
struct KernelTree {
  // The version names the directory in the tree as well as the one in the configuration. The two
  // must agree, or graph() would look for a modules.dep that was never written.
  explicit KernelTree(const std::string& version = "6.1.0-test") {
    tree.write("lib/modules/" + version + "/modules.dep", kModulesDep);
    tree.write("lib/modules/" + version + "/modules.builtin", kModulesBuiltin);
    config.kernel_version = version;
    config.module_dir = "/lib/modules/" + version;
    config.host = HostRoot(tree.root());
  }
  // Loads from the tree as it stands at the call, so a test that changes modules.dep has to do so
  // first.
  Result<ModuleGraph> graph() const { return ModuleGraph::load(config.host, config.module_dir); }

  TempTree tree;
  BuildConfig config;
};

// Takes its first list by value and appends to that copy, so kDefaultRequests can be passed again
// and again.
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A mountinfo line for a mount at /, with the file system type and the source after the lone dash.
// The device number is 253:0 whatever the source, so the cases differ in type and source alone.
std::string mount_line(std::string_view fstype, std::string_view source) {
  return "29 1 253:0 / / rw,relatime - " + std::string(fstype) + " " + std::string(source) + " rw\n";
}

TEST(BuildRequestedModules, SourcesInOrder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> mountinfo;  // nothing: no /proc/self/mountinfo
    bool no_default;
    bool no_auto;
    Names user;
    Names want;
    // Compared as a whole, so an empty string demands that nothing is printed.
    std::string want_diagnostics;
  };
  // User modules are kept as typed and not looked up, so no-such passes without a warning.
  // Duplicates are found with dashes and underscores taken as equal and a path reduced to its
  // module: virtio-blk swallows kernel/drivers/block/virtio_blk.ko.zst. Case and surrounding
  // blanks still count, so " ext4 ", "ext4" and "Ext4" all stay. A name that was skipped with a
  // warning counts as handled too, which is why the user's nvme and extra/loop.ko vanish after the
  // defaults while Loop remains.
  const Case cases[] = {
      {"everything off", mount_line("xfs", "/dev/dm-0"), true, true, {}, {}, ""},
      {"only the user's modules, first occurrences as typed",
       mount_line("xfs", "/dev/dm-0"), true, true,
       {"virtio-blk", "kernel/drivers/block/virtio_blk.ko.zst", " ext4 ", "ext4", "Ext4", "no-such", "no_such",
        "", ""},
       {"virtio-blk", " ext4 ", "ext4", "Ext4", "no-such", ""},
       ""},
      {"defaults, no mount table", std::nullopt, false, false, {}, kDefaultRequests, std::string(kDefaultWarnings)},
      {"user modules after defaults; a skipped default takes the user's module with it",
       std::nullopt, false, true,
       {"virtio-blk", "kernel/drivers/block/virtio_blk.ko.zst", "nvme", "extra/loop.ko", "dm-crypt", "Loop",
        "dm_crypt"},
       concat(kDefaultRequests, {"dm-crypt", "Loop"}),
       std::string(kDefaultWarnings)},
      {"detected after defaults, defaults not repeated", mount_line("xfs", "/dev/dm-0"), false, false, {"xfs"},
       concat(kDefaultRequests, {"kernel/drivers/md/dm-crypt.ko.zst"}),
       std::string(kDefaultWarnings) +
           "auto-detected root/storage modules: xfs, dm_mod, dm_crypt\nauto-detected storage layers: luks\n"},
      // The LUKS layer beneath the root brings the USB keyboard's modules that this kernel has.
      {"detected alone", mount_line("xfs", "/dev/dm-0"), true, false, {"dm-mod", "ahci"},
       {"kernel/fs/xfs/xfs.ko.zst", "kernel/drivers/md/dm-mod.ko.zst", "kernel/drivers/md/dm-crypt.ko.zst",
        "kernel/drivers/hid/usbhid/usbhid.ko.zst", "kernel/drivers/usb/host/xhci-hcd.ko.zst",
        "kernel/drivers/usb/host/xhci-pci.ko.zst", "ahci"},
       "auto-detected root/storage modules: xfs, dm_mod, dm_crypt\nauto-detected storage layers: luks\n"},
      {"detected but built in", mount_line("ext4", "/dev/vda"), true, false, {},
       {"kernel/drivers/block/virtio_blk.ko.zst"},
       "auto-detected root/storage modules: ext4, virtio_blk, virtio_ring\n"},
      {"detected but not in the kernel", mount_line("zfs", "rpool/ROOT/debian"), true, false, {"zfs"}, {},
       "auto-detected root/storage modules: zfs\n"
       "warning: skipping auto module 'zfs' for kernel 6.1.0-test: module 'zfs' not found in "
       "/lib/modules/6.1.0-test/modules.dep\n"},
      {"nothing detected", mount_line("tmpfs", "none"), true, false, {}, {}, ""},
      {"detection off", mount_line("xfs", "/dev/dm-0"), true, true, {}, {}, ""},
      {"detection fails", "29 1 253:0 / /home rw - xfs /dev/dm-0 rw\n", false, false, {"dm-crypt"},
       concat(kDefaultRequests, {"dm-crypt"}),
       std::string(kDefaultWarnings) +
           "warning: failed to auto-detect root/storage modules: root mount not found in /proc/self/mountinfo\n"},
      {"detection fails with a cause", mount_line("xfs", "/dev/dm-\xff"), true, false, {},
       {},
       "warning: failed to auto-detect root/storage modules: read /proc/self/mountinfo: stream did not contain "
       "valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelTree k;
    const TempTree& t = k.tree;
    // A missing table and a table without a root mount are different cases: the first is passed
    // over in silence, the second gives the warning that detection failed.
    if (c.mountinfo) t.write("proc/self/mountinfo", *c.mountinfo);
    // dm-0 is a LUKS mapping; vda a virtio disk whose driver is built in.
    t.write("dev/dm-0", "");
    // The link is relative, so it resolves inside the temporary root: from sys/class/block,
    // ../../devices is sys/devices.
    t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
    // The CRYPT-LUKS2 prefix is what marks dm-0 as a LUKS mapping. Without it the cases rooted on
    // dm-0 could not expect dm_crypt or the luks layer.
    t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-root");
    t.write("dev/vda", "");
    t.symlink("sys/class/block/vda", "../../devices/pci0000:00/0000:00:04.0/virtio1/block/vda");
    // Gives the vda link a directory to end at; for dm-0 writing the uuid file has already made
    // one.
    t.mkdir("sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda");

    BuildConfig& config = k.config;
    config.cli.no_default_modules = c.no_default;
    config.cli.no_auto_root_modules = c.no_auto;
    config.cli.modules = c.user;
    const auto graph = k.graph();
    ASSERT_OK(graph);

    std::ostringstream diagnostics;
    EXPECT_EQ(build_requested_modules(config, *graph, diagnostics), c.want);
    EXPECT_EQ(diagnostics.str(), c.want_diagnostics);
  }
}

// What the image loads whatever the machine's devices: what detection found for this host (the
// root's modules, its storage layers', the keyboard's) and the user's modules, by name; never the
// default list.
TEST(BuildRequestedModules, AlwaysLoadedAreTheHostsAndTheUsers) {
  // The default list stays switched on in both cases, so its absence from the wanted names is part
  // of the check. In the first case virtio_blk is a default as well, but it is listed because the
  // user asked for it, and nvme or ahci are not.
  const struct Case {
    std::string_view name;
    std::optional<std::string> mountinfo;
    bool no_auto;
    Names user;
    // Module names, not files: the path kernel/drivers/block/virtio_blk.ko.zst appears as
    // virtio_blk and the file xhci-hcd.ko.zst as xhci_hcd. Loop, which matches no module of this
    // kernel, is kept as typed.
    Names want;
  } cases[] = {
      {"the default list and the user's", std::nullopt, true, {"kernel/drivers/block/virtio_blk.ko.zst", "Loop"},
       {"virtio_blk", "Loop"}},
      {"detected, with the LUKS layer's and the keyboard's", mount_line("xfs", "/dev/dm-0"), false, {"ahci"},
       {"xfs", "dm_mod", "dm_crypt", "usbhid", "xhci_hcd", "xhci_pci", "ahci"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelTree k;
    const TempTree& t = k.tree;
    if (c.mountinfo) t.write("proc/self/mountinfo", *c.mountinfo);
    t.write("dev/dm-0", "");
    t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
    t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-root");
    BuildConfig& config = k.config;
    config.cli.no_auto_root_modules = c.no_auto;
    config.cli.modules = c.user;
    const auto graph = k.graph();
    ASSERT_OK(graph);
    std::ostringstream diagnostics;
    Names always;
    // This overload takes the detection result from the caller and fills the list behind the last
    // pointer. The returned requests and the diagnostics are left unchecked, as SourcesInOrder
    // covers them.
    build_requested_modules(config, detect_host(config), *graph, diagnostics, &always);
    EXPECT_EQ(always, c.want);
  }
}

// Each configured layer brings the modules of its own that the kernel has, after the detected
// ones and before the user's; of those the kernel lacks only the layer's core module is named.
TEST(BuildRequestedModules, StorageLayersBringTheirModules) {
  const struct Case {
    std::string_view name;
    std::vector<StorageLayer> storage;
    // The user's ahci closes each list and so shows that the layers' modules come before it. For
    // luks, dm-crypt precedes dm-mod, the reverse of the order in which detection reports them.
    Names want;
    std::string want_diagnostics;
  } cases[] = {
      {"luks", {StorageLayer::Luks},
       {"kernel/drivers/md/dm-crypt.ko.zst", "kernel/drivers/md/dm-mod.ko.zst",
        "kernel/drivers/hid/usbhid/usbhid.ko.zst", "kernel/drivers/usb/host/xhci-hcd.ko.zst",
        "kernel/drivers/usb/host/xhci-pci.ko.zst", "ahci"},
       ""},
      {"lvm", {StorageLayer::Lvm}, {"kernel/drivers/md/dm-mod.ko.zst", "ahci"}, ""},
      {"md on a kernel without md", {StorageLayer::Md}, {"ahci"},
       "warning: skipping storage module 'md_mod' for kernel 6.1.0-test: module 'md_mod' not found in "
       "/lib/modules/6.1.0-test/modules.dep\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelTree k;
    BuildConfig& config = k.config;
    // With defaults or detection on, dm-mod, usbhid and the xhci modules could come from there,
    // and the lists would no longer show what the layer itself brings.
    config.cli.no_default_modules = true;
    config.cli.no_auto_root_modules = true;
    config.cli.modules = {"ahci"};
    config.storage = c.storage;
    const auto graph = k.graph();
    ASSERT_OK(graph);
    std::ostringstream diagnostics;
    EXPECT_EQ(build_requested_modules(config, *graph, diagnostics), c.want);
    EXPECT_EQ(diagnostics.str(), c.want_diagnostics);
  }
}

// network = yes: the drivers of the host's NICs and of the devices they sit on, found through
// sysfs's links as a host has them; lo, bridges and built-in drivers bring none. A generic image
// takes the common NICs' drivers the kernel has, without a word for those it lacks.
TEST(BuildRequestedModules, NetworkBringsTheNicsDrivers) {
  const std::string e1000 = "kernel/drivers/net/ethernet/intel/e1000/e1000.ko.zst";
  const struct Case {
    std::string_view name;
    bool host;
    bool nics;
    Names want;
    std::string want_diagnostics;
  } cases[] = {
      {"the host's", true, true,
       {"kernel/drivers/net/virtio_net.ko.zst", "kernel/drivers/virtio/virtio_pci.ko.zst", e1000, "ahci"},
       "auto-detected network modules: virtio_net, virtio_pci, e1000\n"},
      {"a host without NICs", true, false, {"ahci"},
       "warning: network = yes, but no network interface of the host has a driver module\n"},
      {"generic", false, true, {"kernel/drivers/net/virtio_net.ko.zst", e1000, "ahci"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelTree k;
    // The shared table has no e1000, so the file is written again with one more entry. This must
    // come before k.graph() below, which reads it.
    k.tree.write("lib/modules/6.1.0-test/modules.dep", std::string(kModulesDep) + e1000 + ":\n");
    // A tmpfs root yields no root modules and no message, which leaves the network's own lines as
    // the only diagnostics.
    k.tree.write("proc/self/mountinfo", mount_line("tmpfs", "none"));
    // lo and br0 exist in each case and have no device link. The host without NICs therefore does
    // have interfaces, and still gets the warning.
    k.tree.symlink("sys/class/net/lo", "../../devices/virtual/net/lo");
    k.tree.mkdir("sys/devices/virtual/net/lo");
    k.tree.symlink("sys/class/net/br0", "../../devices/virtual/net/br0");
    k.tree.mkdir("sys/devices/virtual/net/br0");
    if (c.nics) {
      // eth0 sits on two devices. Its device link leads to virtio0, whose driver's module is
      // virtio_net; the PCI device above, 0000:00:03.0, has a driver whose module is virtio_pci.
      // The wanted order follows that climb, from the interface's own device to its parent, and
      // then goes on to eth1.
      const std::string virtio = "sys/devices/pci0000:00/0000:00:03.0/virtio0";
      k.tree.symlink("sys/class/net/eth0", "../../devices/pci0000:00/0000:00:03.0/virtio0/net/eth0");
      k.tree.symlink(virtio + "/net/eth0/device", "../../../virtio0");
      k.tree.symlink(virtio + "/driver", "../../../../bus/virtio/drivers/virtio_net");
      k.tree.symlink("sys/bus/virtio/drivers/virtio_net/module", "../../../../module/virtio_net");
      k.tree.symlink("sys/devices/pci0000:00/0000:00:03.0/driver", "../../../bus/pci/drivers/virtio-pci");
      k.tree.symlink("sys/bus/pci/drivers/virtio-pci/module", "../../../../module/virtio_pci");
      // eth1 sits directly on a PCI device, so a single driver, e1000, is found for it.
      k.tree.symlink("sys/class/net/eth1", "../../devices/pci0000:00/0000:00:04.0/net/eth1");
      k.tree.symlink("sys/devices/pci0000:00/0000:00:04.0/net/eth1/device", "../../../0000:00:04.0");
      k.tree.symlink("sys/devices/pci0000:00/0000:00:04.0/driver", "../../../bus/pci/drivers/e1000");
      k.tree.symlink("sys/bus/pci/drivers/e1000/module", "../../../../module/e1000");
      // Built in: the driver has no module.
      k.tree.symlink("sys/class/net/eth2", "../../devices/pci0000:00/0000:00:05.0/net/eth2");
      k.tree.symlink("sys/devices/pci0000:00/0000:00:05.0/net/eth2/device", "../../../0000:00:05.0");
      k.tree.symlink("sys/devices/pci0000:00/0000:00:05.0/driver", "../../../bus/pci/drivers/r8169");
      // The driver directory exists but has no module link, unlike those of virtio-pci and e1000,
      // so eth2 adds neither a request nor a message.
      k.tree.mkdir("sys/bus/pci/drivers/r8169");
      // The directories at which the drivers' module links end; without them those links would
      // dangle.
      for (const char* module : {"virtio_net", "virtio_pci", "e1000"}) k.tree.mkdir("sys/module/" + std::string(module));
    }
    BuildConfig& config = k.config;
    config.cli.no_default_modules = true;
    // Turning detection off makes the image generic. The interfaces are still laid out in that
    // case, yet virtio_pci is not wanted although the kernel has it, which shows that the host's
    // sysfs was not consulted.
    config.cli.no_auto_root_modules = !c.host;
    config.cli.modules = {"ahci"};
    config.network = true;
    const auto graph = k.graph();
    ASSERT_OK(graph);
    std::ostringstream diagnostics;
    EXPECT_EQ(build_requested_modules(config, *graph, diagnostics), c.want);
    EXPECT_EQ(diagnostics.str(), c.want_diagnostics);
  }
}

TEST(PushOptionalModuleRequest, ResolvesTheNameAsPassedAndRemembersIt) {
  const KernelTree k("6.1.0");
  const auto graph = k.graph();
  ASSERT_OK(graph);

  Names requests;
  // Shared by all the calls below, since it is what makes a later spelling of the same module a
  // no-op.
  std::unordered_set<std::string> seen;
  std::ostringstream diagnostics;
  for (const auto name : {"virtio-blk", "virtio_blk", "no-such", "no_such", "ext4", "ext4.ko"}) {
    push_optional_module_request(*graph, requests, seen, name, "default", diagnostics);
  }
  EXPECT_EQ(requests, Names{"kernel/drivers/block/virtio_blk.ko.zst"});
  // Keys are normalized: dashes become underscores and the .ko ending goes, so ext4.ko meets the
  // key ext4. Names that were not found or are built in are remembered as well, which is why
  // no_such brings no second warning. The warning itself quotes the name as it was passed,
  // no-such.
  EXPECT_EQ(seen, (std::unordered_set<std::string>{"virtio_blk", "no_such", "ext4"}));
  EXPECT_EQ(diagnostics.str(),
            "warning: skipping default module 'no-such' for kernel 6.1.0: module 'no-such' not found in "
            "/lib/modules/6.1.0/modules.dep\n");
}

// The kernel label is the module directory's last component, shown as text.
TEST(PushOptionalModuleRequest, KernelLabel) {
  // The byte 0xff is not valid UTF-8 and is shown as U+FFFD, the bytes ef bf bd. The directory /
  // has no last component, so its label is a question mark.
  const struct {
    std::string_view module_dir;
    std::string_view label;
    std::string_view shown_dir;
  } cases[] = {
      {"/lib/modules/6.1.0-13-amd64", "6.1.0-13-amd64", "/lib/modules/6.1.0-13-amd64"},
      {"/lib/modules/custom/6.1", "6.1", "/lib/modules/custom/6.1"},
      {"/lib/modules/6.1\xff", "6.1\xef\xbf\xbd", "/lib/modules/6.1\xef\xbf\xbd"},
      {"/", "?", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.module_dir));
    TempTree t;
    // relative_path() drops the leading slash so that the file lands below the temporary root, and
    // native() keeps the 0xff byte as it is. The file is empty, so looking up zfs is bound to fail
    // and print the warning under test.
    t.write((std::filesystem::path(c.module_dir).relative_path() / "modules.dep").native(), "");
    const auto graph = ModuleGraph::load(HostRoot(t.root()), c.module_dir);
    ASSERT_OK(graph);
    Names requests;
    std::unordered_set<std::string> seen;
    std::ostringstream diagnostics;
    push_optional_module_request(*graph, requests, seen, "zfs", "auto", diagnostics);
    // Plain joining would give //modules.dep for the root directory, so that case is spelled out.
    const std::string dep = c.shown_dir == "/" ? "/modules.dep" : std::string(c.shown_dir) + "/modules.dep";
    EXPECT_EQ(diagnostics.str(), "warning: skipping auto module 'zfs' for kernel " + std::string(c.label) +
                                     ": module 'zfs' not found in " + dep + "\n");
  }
}

}  // namespace
}  // namespace tovrel
