#include "detect/root_detection.h"

#include <algorithm>
#include <array>

#include "modules/module_name.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMountinfo = "/proc/self/mountinfo";

// Root file system types that need no module of their own (compared whole and case-sensitively).
constexpr std::array<std::string_view, 10> kFsTypesWithoutModule = {
    "nfs", "cifs", "proc", "tmpfs", "ramfs", "sysfs", "rootfs", "overlay", "devtmpfs", "squashfs",
};

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The mount table writes space, tab, newline and backslash in paths as "\ooo" (three octal digits).
std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // At most "\377": a first digit above 3 would not fit in a byte.
    if (text[i] == '\\' && text.size() - i > 3 && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        is_octal_digit(text[i + 2]) && is_octal_digit(text[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits after
      // it is copied unchanged.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      // With the loop's own step this passes the whole escape, so decoded text is not decoded
      // again: "\134040" yields the four characters "\040", not a space.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

fs::path class_block(std::string_view name) { return fs::path("/sys/class/block") / name; }

// The name of the block device numbered `dev` ("major:minor"), as sysfs gives it.
std::optional<std::string> block_device_name_of(const HostRoot& host, std::string_view dev) {
  // The entry is a link into the device tree: "8:2" may lead to ".../block/sda/sda2", whose last
  // component is the name.
  const auto path = host.canonical(fs::path("/sys/dev/block") / dev);
  if (!path) return std::nullopt;
  auto name = final_component(*path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

void push_once(std::vector<std::string>& list, std::unordered_set<std::string>& seen, std::string name) {
  if (seen.insert(name).second) list.push_back(std::move(name));
}

// The driver modules of a block device's own sysfs directory and of each of its ancestors up to
// /sys/devices (or /sys), and "virtio" when a subsystem link below those names the virtio bus.
std::vector<std::string> walk_device_drivers(const HostRoot& host, std::string_view name) {
  std::vector<std::string> drivers;
  std::unordered_set<std::string> seen;
  // Partitions and device-mapper devices have no "device" link and yield nothing here; their
  // drivers come from the disks that the stack lists beside them.
  auto dir = host.canonical(class_block(name) / "device");
  if (!dir) return drivers;
  for (fs::path current = std::move(*dir);;) {
    if (auto module = read_driver_module_name(host, current)) push_once(drivers, seen, std::move(*module));
    if (auto target = host.read_link(current / "subsystem"); target && final_component(*target) == "virtio") {
      push_once(drivers, seen, "virtio");
    }
    // The parent of "/" is "/" itself, so without this check a path outside /sys would keep the
    // loop running for ever.
    if (!current.has_relative_path()) break;
    current = current.parent_path();
    if (current == "/sys/devices" || current == "/sys") {
      if (auto module = read_driver_module_name(host, current)) push_once(drivers, seen, std::move(*module));
      break;
    }
  }
  return drivers;
}

// Modules that the kernel's naming of a block device implies.
void push_name_rule_modules(const HostRoot& host, std::string_view name, ModuleList& list) {
  // The rules expect kernel names such as dm-0, not /dev/mapper names, and test prefixes, so
  // "sda2" gives sd_mod just as "sda" does. dm_crypt is added only when the mapping's UUID shows
  // that it is a crypt target.
  if (name.starts_with("dm-")) {
    push_unique_module(list, "dm_mod");
    auto uuid = host.read_file(class_block(name) / "dm/uuid");
    if (uuid && is_valid_utf8(*uuid) && uuid->starts_with("CRYPT-")) push_unique_module(list, "dm_crypt");
  }
  if (name.starts_with("md")) push_unique_module(list, "md_mod");
  if (name.starts_with("nvme")) push_unique_module(list, "nvme");
  if (name.starts_with("sd")) push_unique_module(list, "sd_mod");
  if (name.starts_with("sr")) push_unique_module(list, "sr_mod");
  if (name.starts_with("vd")) push_unique_module(list, "virtio_blk");
  if (name.starts_with("mmcblk")) push_unique_module(list, "mmc_block");
}

// The first (or the last) mount of `mountinfo` at `point`.
std::optional<HostRootInfo> find_mount(std::string_view mountinfo, std::string_view point, bool first) {
  std::optional<HostRootInfo> found;
  size_t start = 0;
  while (start < mountinfo.size()) {
    const size_t newline = std::min(mountinfo.find('\n', start), mountinfo.size());
    std::string_view line = mountinfo.substr(start, newline - start);
    start = newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    // "<id> <parent> <major:minor> <root> <mount point> <options> [optional fields] - <type> <source> <options>"
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const auto before = split_white_space(line.substr(0, separator));
    if (before.size() < 5 || decode_octal_escapes(before[4]) != point) continue;
    const auto after = split_white_space(line.substr(separator + 3));
    if (after.size() < 2) continue;
    found = HostRootInfo{.source = std::string(after[1]), .fstype = std::string(after[0]), .dev = std::string(before[2])};
    if (first) break;
  }
  return found;
}

// The host's mount table, read once; nothing when the host has none.
Result<std::optional<std::string>> read_mountinfo(const HostRoot& host) {
  if (!host.is_regular_file(kMountinfo)) return std::optional<std::string>{};
  auto text = host.read_file(kMountinfo);
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(std::move(text.error()).context("read /proc/self/mountinfo"));
  return std::optional<std::string>(std::move(*text));
}

MountStack stack_of(const HostRoot& host, HostRootInfo mount) {
  MountStack stack{.mount = std::move(mount)};
  if (stack.mount.source.starts_with("/dev/")) {
    stack.devices = block_device_stack(host, stack.mount.source, stack.mount.dev);
  }
  return stack;
}

}  // namespace

// The check runs on the normalised name, so two spellings that normalise alike count as one
// module. Lists should grow through here, since `names` and `seen` must stay in step.
void push_unique_module(ModuleList& list, std::string_view name) {
  std::string normalized = normalize_module_name(name);
  if (normalized.empty() || list.seen.contains(normalized)) return;
  list.seen.insert(normalized);
  list.names.push_back(std::move(normalized));
}

Result<HostRootInfo> find_root_mount(std::string_view mountinfo) {
  if (auto root = find_mount(mountinfo, "/", true)) return std::move(*root);
  return fail("root mount not found in /proc/self/mountinfo");
}

std::optional<HostRootInfo> find_mount_at(std::string_view mountinfo, std::string_view point) {
  return find_mount(mountinfo, point, false);
}


Result<std::optional<HostRootInfo>> read_root_mount(const HostRoot& host) {
  auto text = read_mountinfo(host);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<HostRootInfo>{};
  auto root = find_root_mount(**text);
  if (!root) return fail(std::move(root.error()));
  return std::optional<HostRootInfo>(std::move(*root));
}

namespace {

// The stacks of the other members of the btrfs whose member is `names.front()`, added to `names`:
// the kernel lists each mounted btrfs's members by block device name in
// /sys/fs/btrfs/<fsid>/devices/, while the mount table names one of them alone.
void add_btrfs_members(const HostRoot& host, std::vector<std::string>& names) {
  const fs::path btrfs = "/sys/fs/btrfs";
  for (const auto& fsid : host.list_dir(btrfs).value_or(std::vector<std::string>{})) {
    const auto members = host.list_dir(btrfs / fsid / "devices");
    if (!members || std::find(members->begin(), members->end(), names.front()) == members->end()) continue;
    std::unordered_set<std::string> visited(names.begin(), names.end());
    for (const auto& member : *members) {
      if (is_valid_utf8(member)) collect_block_device_names(host, member, visited, names);
    }
    return;
  }
}

}  // namespace

Result<std::optional<RootStack>> read_root_stack(const HostRoot& host) {
  auto text = read_mountinfo(host);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<RootStack>{};
  auto root = find_root_mount(**text);
  if (!root) return fail(std::move(root.error()));
  MountStack stack = stack_of(host, std::move(*root));
  RootStack out{.root = std::move(stack.mount), .devices = std::move(stack.devices)};
  if (out.root.fstype == "btrfs" && out.devices && !out.devices->empty()) add_btrfs_members(host, *out.devices);
  // /usr on the root's own device (a btrfs subvolume) brings nothing of its own but its type.
  if (auto usr = find_mount_at(**text, "/usr")) out.usr = stack_of(host, std::move(*usr));
  return std::optional<RootStack>(std::move(out));
}

Result<std::vector<std::string>> detect_root_storage_modules(const HostRoot& host) {
  auto stack = read_root_stack(host);
  if (!stack) return fail(std::move(stack.error()));
  if (!*stack) return std::vector<std::string>{};
  return root_storage_modules(host, **stack);
}

Result<std::vector<std::string>> root_storage_modules(const HostRoot& host, const RootStack& stack) {
  ModuleList list;
  bool needs_module = true;
  for (const auto type : kFsTypesWithoutModule) needs_module = needs_module && stack.root.fstype != type;
  if (needs_module) push_unique_module(list, stack.root.fstype);

  if (!stack.devices) return fail(stack.devices.error());
  for (const auto& name : stack_storage_modules(host, *stack.devices)) push_unique_module(list, name);
  if (stack.usr) {
    const auto& usr = *stack.usr;
    if (std::find(kFsTypesWithoutModule.begin(), kFsTypesWithoutModule.end(), usr.mount.fstype) ==
        kFsTypesWithoutModule.end()) {
      push_unique_module(list, usr.mount.fstype);
    }
    if (!usr.devices) return fail(Error(usr.devices.error()).context("the /usr mount"));
    for (const auto& name : stack_storage_modules(host, *usr.devices)) push_unique_module(list, name);
  }
  return std::move(list.names);
}

Result<std::vector<std::string>> detect_storage_modules_from_device(const HostRoot& host, std::string_view source,
                                                                    std::string_view mount_dev) {
  auto names = block_device_stack(host, source, mount_dev);
  if (!names) return fail(std::move(names.error()));
  return stack_storage_modules(host, *names);
}

std::vector<std::string> stack_storage_modules(const HostRoot& host, const std::vector<std::string>& names) {
  ModuleList list;
  for (const auto& name : names) {
    push_name_rule_modules(host, name, list);
    for (const auto& driver : walk_device_drivers(host, name)) push_unique_module(list, driver);
  }
  // virtio_blk and the virtio bus drivers need the ring code, which is a module of its own.
  for (const auto& name : list.names) {
    if (name.starts_with("virtio")) {
      push_unique_module(list, "virtio_ring");
      break;
    }
  }
  return std::move(list.names);
}

// The name is sought in turn from the node's device number, the last component of the resolved
// path, and the mount's number. The last is only a fallback because it may be no real device:
// btrfs reports an anonymous number there, which /sys/dev/block does not list.
Result<std::vector<std::string>> block_device_stack(const HostRoot& host, std::string_view source,
                                                    std::string_view mount_dev) {
  std::optional<std::string> name;
  if (const auto number = host.block_device_number(source)) name = block_device_name_of(host, *number);
  const fs::path device = host.canonical(source).value_or(fs::path(source));
  if (!name) {
    name = final_component(device);
    const bool known = name && is_valid_utf8(*name) && host.canonical(class_block(*name));
    // This serves a source such as /dev/root that sysfs does not know. If the number leads nowhere
    // either, the path's name is kept and the stack holds little more than that name.
    if (!known && !mount_dev.empty()) {
      if (auto by_number = block_device_name_of(host, mount_dev)) name = std::move(by_number);
    }
  }
  if (!name || !is_valid_utf8(*name)) return fail("invalid block device path " + shown(device));
  std::unordered_set<std::string> visited;
  std::vector<std::string> names;
  collect_block_device_names(host, *name, visited, names);
  return names;
}

void collect_block_device_names(const HostRoot& host, const std::string& name, std::unordered_set<std::string>& visited,
                                std::vector<std::string>& names) {
  // Branches can meet, as when two members of an array are partitions of one disk; the set lists
  // that disk once and also ends any cycle.
  if (!visited.insert(name).second) return;
  names.push_back(name);

  // A partition's canonical path ends in ".../block/<disk>/<partition>"; a whole disk's in
  // ".../block/<disk>", and NVMe namespaces have no "block" component at all.
  if (auto path = host.canonical(class_block(name))) {
    std::vector<std::string> after_block;
    bool seen_block = false;
    for (const auto& component : path->relative_path()) {
      std::string text = shown(component);
      if (seen_block) {
        after_block.push_back(std::move(text));
      } else if (text == "block") {
        seen_block = true;
      }
    }
    // For ".../block/sda/sda2" the list is sda, sda2, and its front is the disk. A whole disk
    // leaves one entry and goes no further up.
    if (after_block.size() >= 2) collect_block_device_names(host, after_block.front(), visited, names);
  }

  // "slaves" names the devices this one is built on. An LVM volume dm-1 on an open LUKS mapping
  // dm-0 on sda2 gives dm-1, dm-0, sda2, sda, each device before those beneath it.
  auto slaves = host.list_dir(class_block(name) / "slaves");
  if (!slaves) return;
  for (const auto& slave : *slaves) {
    if (is_valid_utf8(slave)) collect_block_device_names(host, slave, visited, names);
  }
}

// Only the link's text is read: a target ending in "module/ahci" gives "ahci". A directory without
// a bound driver, or whose driver has no module link, gives nothing.
std::optional<std::string> read_driver_module_name(const HostRoot& host, const fs::path& device_dir) {
  auto target = host.read_link(device_dir / "driver/module");
  if (!target) return std::nullopt;
  auto module = final_component(*target);
  if (!module) return std::nullopt;
  return normalize_module_name(lossy_utf8(*module));
}

}  // namespace tovrel
