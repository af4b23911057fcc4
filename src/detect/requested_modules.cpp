#include "detect/requested_modules.h"

#include <array>

#include "detect/luks_tokens.h"
#include "detect/network_modules.h"
#include "detect/root_detection.h"
#include "detect/storage_layers.h"
#include "modules/broad_drivers.h"
#include "modules/module_name.h"
#include "formats/text.h"

namespace tovrel {
namespace {

// Storage, file system, virtio and USB modules that most machines need to boot; each is taken
// only if the target kernel has it.
constexpr std::array<std::string_view, 20> kDefaultModules = {
    "ahci", "sd_mod", "sr_mod", "nvme",                                      // disks
    "ext4", "xfs", "btrfs", "vfat", "fat",                                   // file systems
    "virtio_pci", "virtio_blk", "virtio_scsi", "virtio_net", "virtio_ring",  // virtual machines
    "usbhid", "xhci_hcd", "xhci_pci", "usb_storage",                         // USB
    "dm_mod", "loop",
};

}  // namespace

void push_optional_module_request(const ModuleGraph& graph, std::vector<std::string>& requests,
                                  std::unordered_set<std::string>& seen, std::string_view name,
                                  std::string_view origin, std::ostream& diagnostics) {
  // A name counts as met before it is resolved, so a later request for it is dropped even when
  // this one is skipped.
  if (!seen.insert(normalize_module_name(name)).second) return;
  auto resolved = graph.resolve_request(name);
  if (!resolved) {
    diagnostics << "warning: skipping " << origin << " module '" << name << "' for kernel "
                << graph.kernel_label() << ": " << resolved.error().message() << "\n";
    return;
  }
  if (*resolved) requests.push_back(std::move(**resolved));  // nothing when built in
}

std::vector<std::string> build_requested_modules(const BuildConfig& config, const ModuleGraph& graph,
                                                 std::ostream& diagnostics) {
  return build_requested_modules(config, detect_host(config), graph, diagnostics);
}

std::vector<std::string> build_requested_modules(const BuildConfig& config, const HostDetection& detection,
                                                 const ModuleGraph& graph, std::ostream& diagnostics,
                                                 std::vector<std::string>* always) {
  std::vector<std::string> requests;
  std::unordered_set<std::string> seen;
  // What this host asked for by itself, and the user: loaded at boot whatever the devices.
  std::unordered_set<std::string> always_seen;
  auto load_always = [&](std::string_view name) {
    std::string plain = normalize_module_name(name);
    if (always && always_seen.insert(plain).second) always->push_back(std::move(plain));
  };

  if (!config.cli.no_default_modules) {
    for (const auto name : kDefaultModules) {
      push_optional_module_request(graph, requests, seen, name, "default", diagnostics);
    }
  }

  // drivers = most: the storage controllers' and keyboards' drivers of the kernel's tree.
  if (config.drivers == DriverSet::Most) {
    const auto aliases = config.host.read_file(config.module_dir / "modules.alias");
    if (!aliases) {
      diagnostics << "warning: drivers = most takes only the default list for kernel " << graph.kernel_label()
                  << ": " << aliases.error().chain() << "\n";
    } else {
      const auto paths = broad_driver_paths(graph, *aliases);
      diagnostics << "drivers = most: " << paths.size() << " storage and keyboard drivers\n";
      for (const auto& path : paths) {
        push_optional_module_request(graph, requests, seen, normalize_module_name(path), "most", diagnostics);
      }
    }
  }

  bool detection_failed = false;
  if (const auto& detected = detection.root_modules) {
    detection_failed = !*detected;
    if (!*detected) {
      diagnostics << "warning: failed to auto-detect root/storage modules: " << detected->error().chain() << "\n";
    } else if (!(*detected)->empty()) {
      diagnostics << "auto-detected root/storage modules: ";
      for (size_t i = 0; i < (*detected)->size(); ++i) diagnostics << (i ? ", " : "") << (**detected)[i];
      diagnostics << "\n";
      for (const auto& name : **detected) {
        push_optional_module_request(graph, requests, seen, name, "auto", diagnostics);
        load_always(name);
      }
    }
  }

  // Each storage layer's modules, then the drivers of the host's keyboards for the passphrase.
  // When the root's detection failed it has said why; the storage layers' would say it again.
  if (!detection_failed) diagnostics << detection.storage_notes;
  const StoragePlan& plan = detection.storage;
  for (const auto layer : plan.layers) {
    for (const auto& module : layer_modules(layer)) {
      const std::string name = normalize_module_name(module.name);
      const bool present = graph.by_name().contains(name) || graph.builtin_names().contains(name);
      if (module.required || present) {
        push_optional_module_request(graph, requests, seen, module.name, "storage", diagnostics);
        load_always(module.name);
      }
    }
  }
  for (const auto token : plan.tokens) {
    for (const auto module : token_modules(token)) {
      const std::string name = normalize_module_name(module);
      if (graph.by_name().contains(name)) {
        push_optional_module_request(graph, requests, seen, module, "storage", diagnostics);
        load_always(module);
      }
    }
  }
  for (const auto& name : plan.keyboard_modules) {
    push_optional_module_request(graph, requests, seen, name, "auto", diagnostics);
    load_always(name);
  }

  // The NICs' drivers: the host's own, or for a generic image those of the common ones the kernel has.
  if (config.network) {
    if (const auto& detected = detection.network_modules) {
      if (detected->empty()) {
        diagnostics << "warning: network = yes, but no network interface of the host has a driver module\n";
      } else {
        diagnostics << "auto-detected network modules: " << join(*detected, ", ") << "\n";
      }
      for (const auto& name : *detected) push_optional_module_request(graph, requests, seen, name, "auto", diagnostics);
    } else {
      for (const auto name : generic_network_modules()) {
        const std::string normalized = normalize_module_name(name);
        if (graph.by_name().contains(normalized) || graph.builtin_names().contains(normalized)) {
          push_optional_module_request(graph, requests, seen, name, "network", diagnostics);
        }
      }
    }
  }

  // The user's modules are mandatory: passed on as typed, to be resolved (and to fail) later.
  for (const auto& module : config.cli.modules) {
    if (seen.insert(normalize_module_name(module)).second) requests.push_back(module);
    load_always(module);
  }
  return requests;
}

}  // namespace tovrel
