#include "detect/network_modules.h"

#include <algorithm>
#include <filesystem>

namespace tovrel {

const std::vector<std::string_view>& generic_network_modules() {
  static const std::vector<std::string_view> kModules = {
      // virtual machines
      // hv_netvsc is left out: without Hyper-V its hv_vmbus finds nothing and it fails to load, on
      // every other machine. An image made on a Hyper-V guest finds it among the host's.
      "virtio_net", "e1000", "e1000e", "vmxnet3", "xen-netfront", "ena", "gve",
      // wired: Intel, Realtek, Broadcom, Marvell, Mellanox, Aquantia
      "igb", "igc", "ixgbe", "i40e", "ice", "r8169", "tg3", "bnx2", "bnx2x", "bnxt_en", "sky2", "mlx4_en",
      "mlx5_core", "atlantic",
      // USB Ethernet adapters
      "r8152", "ax88179_178a", "cdc_ether",
  };
  return kModules;
}

std::vector<std::string> detect_network_modules(const HostRoot& host) {
  namespace fs = std::filesystem;
  std::vector<std::string> modules;
  const fs::path net = "/sys/class/net";
  const auto names = host.list_dir(net);
  if (!names) return modules;
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    auto device = host.canonical(net / name / "device");
    if (!device) continue;
    // Up the device tree to /sys/devices: each driver that is a module.
    for (fs::path dir = *device; dir.has_relative_path() && dir != "/sys/devices" && dir != "/sys";
         dir = dir.parent_path()) {
      const auto module = host.canonical(dir / "driver" / "module");
      if (!module) continue;
      const std::string module_name = module->filename().string();
      if (std::find(modules.begin(), modules.end(), module_name) == modules.end()) modules.push_back(module_name);
    }
  }
  return modules;
}

}  // namespace tovrel
