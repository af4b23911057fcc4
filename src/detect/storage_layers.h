#pragma once
// The storage layers (LUKS, LVM, md RAID) of a build: those the configuration file names, and
// with host detection on those found beneath the host's root, its /usr and resume devices, with the
// modules, programs and host settings each layer brings into the image.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/build_config.h"
#include "detect/root_detection.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// The layers that the block devices `names` make up (a stack as collect_block_device_names lists
// it), each once in the order met: a dm-* device whose dm/uuid starts with "CRYPT-LUKS" is luks,
// one starting with "LVM-" is lvm, and an md* device is md.
std::vector<StorageLayer> layers_of_stack(const HostRoot& host, const std::vector<std::string>& names);

struct HostStorage {
  std::vector<StorageLayer> layers;     // beneath the root, its /usr mount, then the resume device
  std::vector<std::string> luks_names;  // device-mapper names of the LUKS mappings among them
  std::vector<std::string> luks_uuids;  // their LUKS UUIDs in the same order, as dm/uuid holds them (no
                                        // hyphens; empty when it shows none)
};

// The layers beneath the host's root (from /proc/self/mountinfo), its /usr mount and the swap device
// that /sys/power/resume names. A root that is no block device has none.
Result<HostStorage> detect_host_storage(const HostRoot& host);

// The same beneath `root`, the host's root and its devices as read_root_stack found them (their
// failure is this one's), then beneath the resume device.
Result<HostStorage> host_storage_beneath(const HostRoot& host, const Result<std::optional<RootStack>>& root);

// The host's md arrays with external metadata (Intel's IMSM, DDF: firmware RAID), by name: those
// whose md/metadata_version starts with "external:", containers and the arrays inside them.
// mdadm starts mdmon for them, without which they stay read-only.
std::vector<std::string> detect_external_md_arrays(const HostRoot& host);

// Whether an input device's key capability bitmap (capabilities/key: hexadecimal words, the
// most significant first) is a keyboard's: every key from Esc to D (codes 1 to 31) present.
bool is_keyboard_key_bitmap(std::string_view text);

// The modules of the drivers of the host's keyboards: each input device under
// /sys/class/input whose keys are a keyboard's, walked up its device path.
std::vector<std::string> detect_keyboard_modules(const HostRoot& host);

// The modules a layer brings; those the kernel may lack are taken only when present.
struct LayerModule {
  std::string_view name;
  bool required;  // a warning when the kernel lacks it; the others are skipped quietly
};
std::vector<LayerModule> layer_modules(StorageLayer layer);

// The host program a layer runs at boot: "cryptsetup", "lvm" or "mdadm".
std::string_view layer_program(StorageLayer layer);

// The host programs a layer's program may run at boot, taken when the host has them: lvm checks
// a thin pool's and a cache's metadata with thin_check and cache_check (thin-provisioning-tools)
// before it activates them, and only warns without them.
std::vector<std::string_view> layer_helper_programs(StorageLayer layer);

struct StoragePlan {
  std::vector<StorageLayer> layers;             // configured first, then what detection added
  std::vector<StorageLayer> detected;           // what detection added
  std::vector<std::string> luks_names;          // the host's LUKS mappings beneath root and resume
  std::vector<std::string> luks_uuids;          // their LUKS UUIDs, as HostStorage holds them
  std::vector<std::string> keyboard_modules;    // the host's keyboard drivers, with luks
  std::vector<LuksToken> tokens;                // with luks: luks-tokens, else those detected
  std::vector<std::string> external_md_arrays;  // with md, the host's arrays that need mdmon
};

// The plan of one build. Detection runs unless --no-auto-root-modules (and finds the layers, the
// keyboards and the arrays with external metadata); its failures become
// "warning: " lines on `diagnostics` when given, and the layers it added a note
// "auto-detected storage layers: luks, lvm"; the token kinds found "auto-detected LUKS tokens: tpm2".
StoragePlan plan_storage(const BuildConfig& config, std::ostream* diagnostics);

// The same with the host's root and its devices already found (read_root_stack), which detection
// uses instead of reading the mount table and walking sysfs again.
StoragePlan plan_storage(const BuildConfig& config, const Result<std::optional<RootStack>>& root,
                         std::ostream* diagnostics);

}  // namespace tovrel
