// The index of a real distribution kernel: Debian's linux-image-6.1.0-58-amd64 (6.1.194-1), its
// modules.dep as depmod writes it and its modules.builtin, kept xz-compressed in tests/data.

#include <gtest/gtest.h>

#include <unordered_map>

#include "modules/module_graph.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::run_command;
using testing::TempTree;

constexpr std::string_view kKernel = "6.1.0-58-amd64";

// The modules every image asks for unless told otherwise.
const std::vector<std::string> kDefaultModules = {
    "ahci",       "sd_mod",     "sr_mod",      "nvme",       "ext4",    "xfs",      "btrfs",
    "vfat",       "fat",        "virtio_pci",  "virtio_blk", "virtio_scsi", "virtio_net", "virtio_ring",
    "usbhid",     "xhci_hcd",   "xhci_pci",    "usb_storage", "dm_mod",  "loop",
};

// Unpacks the kept index into `tree` as /lib/modules/<kernel>.
void unpack_index(const TempTree& tree) {
  const std::string data = std::string(TOVREL_SOURCE_DIR) + "/tests/data/linux-" + std::string(kKernel) + "/";
  for (const char* file : {"modules.dep", "modules.builtin"}) {
    const auto r = run_command({"xz", "-dc", data + file + ".xz"});
    ASSERT_EQ(r.status, 0) << r.err;
    tree.write("lib/modules/" + std::string(kKernel) + "/" + file, r.out);
  }
}

TEST(RealIndex, DefaultModulesResolveAndInstallAfterTheirDependencies) {
  TempTree t;
  ASSERT_NO_FATAL_FAILURE(unpack_index(t));
  auto graph = ModuleGraph::load(HostRoot(t.root()), "/lib/modules/" + std::string(kKernel));
  ASSERT_OK(graph);
  ASSERT_GT(graph->deps().size(), 4000u);
  ASSERT_GT(graph->builtin_names().size(), 150u);

  for (const std::string& name : kDefaultModules) {
    SCOPED_TRACE(name);
    const auto resolved = graph->resolve_request(name);
    ASSERT_OK(resolved);
    // Debian builds every one of these as a loadable module.
    ASSERT_TRUE(resolved->has_value());
    EXPECT_TRUE(graph->deps().contains(**resolved));
  }
  EXPECT_EQ(graph->resolve_request("dm-mod").value(), "kernel/drivers/md/dm-mod.ko");
  EXPECT_EQ(graph->resolve_request("xhci_hcd").value(), "kernel/drivers/usb/host/xhci-hcd.ko");

  auto ordered = walk_requests(*graph, kDefaultModules);
  ASSERT_OK(ordered);
  std::unordered_map<std::string, size_t> place;
  for (size_t i = 0; i < ordered->size(); ++i) {
    EXPECT_TRUE(place.emplace((*ordered)[i], i).second) << "twice: " << (*ordered)[i];
  }
  for (const std::string& path : *ordered) {
    for (const std::string& dep : graph->deps().at(path)) {
      SCOPED_TRACE(path + " needs " + dep);
      ASSERT_TRUE(place.contains(dep));
      EXPECT_LT(place.at(dep), place.at(path));
    }
  }
  // Each default module's own file is in, and nothing more than they need.
  for (const std::string& name : kDefaultModules) EXPECT_TRUE(place.contains(**graph->resolve_request(name)));
  EXPECT_LT(ordered->size(), 100u);
}

}  // namespace
}  // namespace tovrel
