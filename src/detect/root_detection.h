#pragma once
// Which modules the host needs to reach its own root file system: the root's file system type and
// the drivers of the block-device stack beneath it, read from /proc/self/mountinfo and sysfs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

struct HostRootInfo {
  std::string source;  // as the mount table writes it, undecoded
  std::string fstype;
  std::string dev;     // the mount's "major:minor"
};

// An ordered list of normalised module names with the set of the same names.
struct ModuleList {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
};

// Normalises `name`; appends it unless it is empty or already listed.
void push_unique_module(ModuleList& list, std::string_view name);

Result<HostRootInfo> find_root_mount(std::string_view mountinfo);

// The mount of `mountinfo` at `point` ("/usr") that is in sight: the last one there, since a
// later mount hides an earlier. Nothing when none is.
std::optional<HostRootInfo> find_mount_at(std::string_view mountinfo, std::string_view point);

// The root mount of the host's /proc/self/mountinfo, read once; nothing when the host has no
// mount table. Fails when it cannot be read, is not UTF-8 or names no root.
Result<std::optional<HostRootInfo>> read_root_mount(const HostRoot& host);

// A mount of the host and the block devices beneath it.
struct MountStack {
  HostRootInfo mount;
  // block_device_stack of the mount's source when it is a /dev/ path, else none.
  Result<std::vector<std::string>> devices = std::vector<std::string>{};
};

// The host's root mount and the block devices beneath it, each looked at once for all who ask,
// and the same of a /usr mounted on its own: the image mounts it before the switch, so its
// file system, its devices and their layers are the root's needs too.
struct RootStack {
  HostRootInfo root;
  // block_device_stack of the root's source when it is a /dev/ path, else none.
  Result<std::vector<std::string>> devices = std::vector<std::string>{};
  std::optional<MountStack> usr = std::nullopt;  // none when /usr is a directory of the root
};

// read_root_mount, then block_device_stack of a root whose source is a /dev/ path, and of the
// /usr mount's (find_mount_at) from the same reading of the mount table. Nothing when the host
// has no mount table; the mount table's failure is this one's.
Result<std::optional<RootStack>> read_root_stack(const HostRoot& host);

// read_root_stack, then root_storage_modules of what it found (none without a mount table).
Result<std::vector<std::string>> detect_root_storage_modules(const HostRoot& host);

// The module of the root's file system type (none for types without one) and those of the block
// devices beneath it, then the same of a /usr mount; fails when its devices (or /usr's) could not
// be found.
Result<std::vector<std::string>> root_storage_modules(const HostRoot& host, const RootStack& stack);

// The modules that the block devices `names` (a stack as block_device_stack lists it) need.
std::vector<std::string> stack_storage_modules(const HostRoot& host, const std::vector<std::string>& names);

Result<std::vector<std::string>> detect_storage_modules_from_device(const HostRoot& host, std::string_view source,
                                                                    std::string_view mount_dev = {});

void collect_block_device_names(const HostRoot& host, const std::string& name, std::unordered_set<std::string>& visited,
                                std::vector<std::string>& names);

// The block device names beneath the device `source` (a host path), the device itself first.
// The device is found by its number (/sys/dev/block/<major>:<minor>) when `source` is a device
// node, whatever its name (/dev/mapper/root may be a node of its own or udev's link to ../dm-N);
// else by the name its path resolves to; else by `mount_dev`, the number the mount table gives.
Result<std::vector<std::string>> block_device_stack(const HostRoot& host, std::string_view source,
                                                    std::string_view mount_dev = {});

// The normalised name of the module behind `device_dir`'s driver, or nothing.
std::optional<std::string> read_driver_module_name(const HostRoot& host, const std::filesystem::path& device_dir);

}  // namespace tovrel
