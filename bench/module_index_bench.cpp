// Times what the kernel-modules stage does before it reads any module: loading a kernel's
// modules.dep and modules.builtin, resolving the default module list and walking it into an
// install order. Prints the median of the repetitions in milliseconds.
// Usage: tovrel_bench_module_index <root> <module dir below root> [repetitions]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "modules/module_graph.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root> <module dir> [repetitions]\n", argv[0]);
    return 2;
  }
  const tovrel::HostRoot host(argv[1]);
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 21;
  // The image's default module list.
  const std::vector<std::string> defaults = {
      "ahci",   "sd_mod",   "sr_mod",   "nvme",        "ext4",   "xfs",        "btrfs",
      "vfat",   "fat",      "virtio_pci", "virtio_blk", "virtio_scsi", "virtio_net", "virtio_ring",
      "usbhid", "xhci_hcd", "xhci_pci", "usb_storage", "dm_mod", "loop",
  };
  std::vector<double> ms;
  size_t modules = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto graph = tovrel::ModuleGraph::load(host, argv[2]);
    if (!graph) {
      std::fprintf(stderr, "error: %s\n", graph.error().chain().c_str());
      return 1;
    }
    std::vector<std::string> requests;
    for (const std::string& name : defaults) {
      if (auto r = graph->resolve_request(name); r && *r) requests.push_back(**r);
    }
    auto ordered = tovrel::walk_requests(*graph, requests);
    if (!ordered) {
      std::fprintf(stderr, "error: %s\n", ordered.error().chain().c_str());
      return 1;
    }
    modules = ordered->size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  std::fprintf(stderr, "%zu modules in the install order, median of %d loads\n", modules, repetitions);
  return 0;
}
