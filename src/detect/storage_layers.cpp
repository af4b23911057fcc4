/*
 * Turns the host's block device stacks into a storage plan: the LUKS, LVM and md layers an image
 * must set up, with the LUKS mappings, tokens, keyboard drivers and external md arrays that go
 * with them. plan_storage reads the root stack, host_storage_beneath maps the device names and
 * device-mapper UUIDs under the root, /usr and the resume device to layers, and those are merged
 * behind the configured ones. Tokens come last, because they depend on the layers and UUIDs found
 * before. host_storage_beneath returns failures as errors, which planning turns into warnings.
 */
#include "detect/storage_layers.h"

#include <algorithm>

#include "detect/luks_tokens.h"
#include "detect/root_detection.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

fs::path class_block(std::string_view name) { return fs::path("/sys/class/block") / name; }

void add_once(std::vector<StorageLayer>& layers, StorageLayer layer) {
  if (std::find(layers.begin(), layers.end(), layer) == layers.end()) layers.push_back(layer);
}

// The block device that /sys/power/resume names ("major:minor"), or nothing for "0:0" or none.
std::optional<std::string> resume_device_name(const HostRoot& host) {
  const auto dev = host.read_text("/sys/power/resume");
  if (!dev || dev->empty() || *dev == "0:0") return std::nullopt;
  const auto path = host.canonical(fs::path("/sys/dev/block") / *dev);
  if (!path) return std::nullopt;
  auto name = final_component(*path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return *name;
}

// The layers that the block device `name`, with the device-mapper UUID `uuid` for a dm-* one, makes.
void add_layers_of(std::string_view name, const std::optional<std::string>& uuid, std::vector<StorageLayer>& layers) {
  // Partitions such as md0p1 match as well; add_once makes md0p1 and the md0 beneath it a single
  // entry.
  if (name.starts_with("md")) add_once(layers, StorageLayer::Md);
  if (!name.starts_with("dm-") || !uuid) return;
  // The prefix takes LUKS1 and LUKS2 alike. A plain dm-crypt mapping ("CRYPT-PLAIN-...") makes no
  // layer here, though root detection still asks for dm_crypt because of its "CRYPT-" prefix.
  if (uuid->starts_with("CRYPT-LUKS")) add_once(layers, StorageLayer::Luks);
  if (uuid->starts_with("LVM-")) add_once(layers, StorageLayer::Lvm);
}

std::optional<std::string> dm_uuid(const HostRoot& host, std::string_view name) {
  if (!name.starts_with("dm-")) return std::nullopt;
  return host.read_text(class_block(name) / "dm/uuid");
}

// Merges one stack into `storage`, and may be called again for further stacks. luks_names and
// luks_uuids run in parallel: entry i of both describes the same mapping, so they must grow
// together.
void add_stack(const HostRoot& host, const std::vector<std::string>& names, HostStorage& storage) {
  for (const auto& name : names) {
    const auto uuid = dm_uuid(host, name);
    add_layers_of(name, uuid, storage.layers);
    if (!name.starts_with("dm-")) continue;
    const auto mapping = host.read_text(class_block(name) / "dm/name");
    if (!uuid || !uuid->starts_with("CRYPT-LUKS") || !mapping || mapping->empty()) continue;
    if (std::find(storage.luks_names.begin(), storage.luks_names.end(), *mapping) == storage.luks_names.end()) {
      storage.luks_names.push_back(*mapping);
      // "CRYPT-LUKS2-<UUID without hyphens>-<name>"
      const auto parts = split_at(*uuid, "-");
      // "CRYPT-LUKS2-0A1B-root" splits into CRYPT, LUKS2, 0A1B and root, so part 2 gives "0a1b";
      // hyphens in the mapping's name only add parts after it. A UUID with fewer parts gets an
      // empty entry, which keeps the two lists aligned.
      storage.luks_uuids.push_back(parts.size() >= 3 ? lower_ascii(parts[2]) : "");
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<StorageLayer> layers_of_stack(const HostRoot& host, const std::vector<std::string>& names) {
  std::vector<StorageLayer> layers;
  for (const auto& name : names) add_layers_of(name, dm_uuid(host, name), layers);
  return layers;
}

Result<HostStorage> detect_host_storage(const HostRoot& host) {
  return host_storage_beneath(host, read_root_stack(host));
}

// A host without a mount table is no error: the resume device is still looked at. A failure
// beneath the root or /usr returns at once and drops the layers gathered so far.
Result<HostStorage> host_storage_beneath(const HostRoot& host, const Result<std::optional<RootStack>>& root) {
  HostStorage storage;
  if (!root) return fail(root.error());
  if (*root) {
    const auto& names = (*root)->devices;
    if (!names) return fail(names.error());
    add_stack(host, *names, storage);
    if (const auto& usr = (*root)->usr) {
      if (!usr->devices) return fail(Error(usr->devices.error()).context("the /usr mount"));
      add_stack(host, *usr->devices, storage);
    }
  }
  if (const auto resume = resume_device_name(host)) {
    std::unordered_set<std::string> visited;
    std::vector<std::string> names;
    collect_block_device_names(host, *resume, visited, names);
    // Whatever the root's stack already recorded is skipped, so a swap LV beside the root LV on
    // the same LUKS volume adds nothing new.
    add_stack(host, names, storage);
  }
  return storage;
}

std::vector<std::string> detect_external_md_arrays(const HostRoot& host) {
  std::vector<std::string> arrays;
  auto names = host.list_dir("/sys/class/block");
  if (!names) return arrays;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (!name.starts_with("md") || !is_valid_utf8(name)) continue;
    const auto version = host.read_text(class_block(name) / "md/metadata_version");
    // Matches both containers ("external:imsm") and the arrays inside them ("external:/md127/0").
    // A name whose metadata version cannot be read is passed over.
    if (version && version->starts_with("external:")) arrays.push_back(name);
  }
  return arrays;
}

bool is_keyboard_key_bitmap(std::string_view text) {
  const auto words = split_white_space(text);
  if (words.empty()) return false;
  // The last word holds codes 0 upwards; only its low 32 bits matter here.
  const std::string_view low = words.back();
  uint64_t bits = 0;
  // The kernel prints the words without leading zeros, so the last one may be shorter than 8
  // digits. Taking at most the last 8 works for 32-bit and 64-bit words alike.
  const size_t digits = std::min<size_t>(low.size(), 8);
  for (const char c : low.substr(low.size() - digits)) {
    const int value = hex_value(c);
    if (value < 0) return false;
    bits = bits * 16 + static_cast<uint64_t>(value);
  }
  constexpr uint64_t kEscToD = 0xfffffffe;
  // Bits 1 to 31 must all be set; bit 0 is ignored. A last word of "fffffffffffffffe" is cut to
  // "fffffffe" and passes, while a device with a few buttons, whose last word is "0", does not.
  return (bits & kEscToD) == kEscToD;
}

std::vector<std::string> detect_keyboard_modules(const HostRoot& host) {
  ModuleList list;
  auto inputs = host.list_dir("/sys/class/input");
  if (!inputs) return {};
  std::sort(inputs->begin(), inputs->end());
  for (const auto& input : *inputs) {
    // The class directory also lists handlers such as event3 and mouse0; the inputN entries are
    // the ones examined for key capabilities.
    if (!input.starts_with("input") || !is_valid_utf8(input)) continue;
    const fs::path dir = fs::path("/sys/class/input") / input;
    const auto keys = host.read_text(dir / "capabilities/key");
    if (!keys || !is_keyboard_key_bitmap(*keys)) continue;
    auto current = host.canonical(dir / "device");
    if (!current) continue;
    // Climbs from the input's parent device towards /sys/devices, so the drivers nearest the
    // keyboard come first and those of the buses above it follow. A level without a driver module
    // adds nothing and the climb goes on.
    for (fs::path at = std::move(*current); at.has_relative_path() && at != "/sys/devices"; at = at.parent_path()) {
      if (auto module = read_driver_module_name(host, at)) push_unique_module(list, *module);
    }
  }
  return std::move(list.names);
}

// The flag marks a module as required: build_requested_modules requests it even when the kernel
// lacks it, which ends in a warning, while the others are left out silently. Modules shared by
// layers, such as dm_mod, are dropped there as duplicates.
std::vector<LayerModule> layer_modules(StorageLayer layer) {
  switch (layer) {
    case StorageLayer::Luks:
      // What a stock kernel needs to open a LUKS2 volume with its defaults (aes-xts-plain64,
      // sha256, argon2 in user space through the kernel's crypto API), and a USB keyboard for
      // the passphrase.
      return {{"dm_crypt", true},      {"dm_mod", true},         {"aesni_intel", false}, {"aes_generic", false},
              {"xts", false},          {"ecb", false},           {"sha256_ssse3", false}, {"sha256_generic", false},
              {"af_alg", false},       {"algif_skcipher", false}, {"hid_generic", false}, {"usbhid", false},
              {"xhci_hcd", false},     {"xhci_pci", false},      {"ehci_hcd", false},    {"ehci_pci", false},
              {"ohci_hcd", false},     {"ohci_pci", false},      {"uhci_hcd", false}};
    case StorageLayer::Lvm:
      // Thin pools and cached LVs too, with the cache's policies (smq is the default one).
      return {{"dm_mod", true},        {"dm_snapshot", false},  {"dm_mirror", false},
              {"dm_raid", false},      {"dm_thin_pool", false}, {"dm_cache", false},
              {"dm_cache_smq", false}, {"dm_writecache", false}};
    case StorageLayer::Md:
      // The arrays' RAID level is not looked up, so the personalities are all offered as optional.
      return {{"md_mod", true}, {"raid0", false},   {"raid1", false},
              {"raid10", false}, {"raid456", false}, {"linear", false}};
  }
  return {};
}

std::string_view layer_program(StorageLayer layer) {
  switch (layer) {
    case StorageLayer::Luks:
      return "cryptsetup";
    case StorageLayer::Lvm:
      return "lvm";
    case StorageLayer::Md:
      return "mdadm";
  }
  return "";
}

std::vector<std::string_view> layer_helper_programs(StorageLayer layer) {
  // LVM runs these to check the metadata of thin pools and caches when it activates them.
  if (layer == StorageLayer::Lvm) return {"thin_check", "cache_check"};
  return {};
}

namespace {

// The plan's token kinds: the configured ones, else with host detection those of its LUKS devices.
void plan_luks_tokens(const BuildConfig& config, StoragePlan& plan, std::ostream* diagnostics) {
  if (std::find(plan.layers.begin(), plan.layers.end(), StorageLayer::Luks) == plan.layers.end()) return;
  // A configured list replaces detection altogether, even when it is empty, and also applies when
  // host detection is off.
  if (config.luks_tokens) {
    plan.tokens = *config.luks_tokens;
    return;
  }
  // No UUIDs are known when LUKS was only configured and the host has no such device, or when
  // layer detection failed.
  if (config.cli.no_auto_root_modules || plan.luks_uuids.empty()) return;
  auto tokens = detect_luks_tokens(config.host, plan.luks_uuids);
  if (!tokens) {
    if (diagnostics) *diagnostics << "warning: failed to look for LUKS tokens: " << tokens.error().chain() << "\n";
    return;
  }
  plan.tokens = std::move(*tokens);
  if (diagnostics && !plan.tokens.empty()) *diagnostics << "auto-detected LUKS tokens: " << luks_tokens_text(plan.tokens) << "\n";
}

StoragePlan plan_storage_layers(const BuildConfig& config, const Result<std::optional<RootStack>>& root,
                                std::ostream* diagnostics) {
  StoragePlan plan;
  plan.layers = config.storage;
  if (config.cli.no_auto_root_modules) return plan;
  auto host = host_storage_beneath(config.host, root);
  // The configured layers still stand after a failure, but keyboards, md arrays and UUIDs stay
  // empty.
  if (!host) {
    if (diagnostics) *diagnostics << "warning: failed to auto-detect storage layers: " << host.error().chain() << "\n";
    return plan;
  }
  // Configured layers keep their place and `detected` takes just the additions: with Luks
  // configured and Lvm and Luks found, layers becomes Luks, Lvm and detected holds Lvm.
  for (const auto layer : host->layers) {
    if (std::find(plan.layers.begin(), plan.layers.end(), layer) != plan.layers.end()) continue;
    plan.layers.push_back(layer);
    plan.detected.push_back(layer);
  }
  plan.luks_names = std::move(host->luks_names);
  plan.luks_uuids = std::move(host->luks_uuids);
  // Tests the merged list, so a configured Luks layer brings in the host's keyboards even if the
  // host itself uses no LUKS.
  if (std::find(plan.layers.begin(), plan.layers.end(), StorageLayer::Luks) != plan.layers.end()) {
    plan.keyboard_modules = detect_keyboard_modules(config.host);
  }
  if (std::find(plan.layers.begin(), plan.layers.end(), StorageLayer::Md) != plan.layers.end()) {
    plan.external_md_arrays = detect_external_md_arrays(config.host);
  }
  if (diagnostics && !plan.detected.empty()) {
    *diagnostics << "auto-detected storage layers: ";
    for (size_t i = 0; i < plan.detected.size(); ++i) {
      *diagnostics << (i ? ", " : "") << storage_layer_text(plan.detected[i]);
    }
    *diagnostics << "\n";
  }
  return plan;
}

}  // namespace

StoragePlan plan_storage(const BuildConfig& config, std::ostream* diagnostics) {
  // Without detection the mount table is not read at all.
  if (config.cli.no_auto_root_modules) return plan_storage(config, std::optional<RootStack>{}, diagnostics);
  return plan_storage(config, read_root_stack(config.host), diagnostics);
}

StoragePlan plan_storage(const BuildConfig& config, const Result<std::optional<RootStack>>& root,
                         std::ostream* diagnostics) {
  // Must run before plan_luks_tokens, which reads the layers and luks_uuids filled in here.
  StoragePlan plan = plan_storage_layers(config, root, diagnostics);
  plan_luks_tokens(config, plan, diagnostics);
  return plan;
}

}  // namespace tovrel
