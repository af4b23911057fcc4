#include "init/root_device.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "init/read_file.h"

namespace tovrel::init {
namespace {

struct BlockDevice {
  std::string name;  // as in /sys/class/block
  std::string path;  // its node below /dev
  std::string dev;   // "major:minor", which tells a device apart from an earlier one of the same name
};

struct ProbeResult {
  std::string type, uuid, label, part_uuid;
};

std::vector<BlockDevice> list_block_devices() {
  std::vector<BlockDevice> devices;
  DIR* dir = ::opendir("/sys/class/block");
  if (!dir) return devices;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string dev = read_first_line("/sys/class/block/" + name + "/dev").value_or("");
    // The kernel writes '/' in a device's node path as '!' in its sysfs name.
    std::string path = "/dev/" + name;
    std::replace(path.begin() + 5, path.end(), '!', '/');
    devices.push_back({name, std::move(path), std::move(dev)});
  }
  ::closedir(dir);
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return devices;
}

std::string lookup(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || !value) return "";
  return value;
}

// What libblkid finds on `path`, or nothing when the device cannot be read yet.
std::optional<ProbeResult> probe_device(const std::string& path) {
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  blkid_probe_enable_partitions(probe, 1);
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
  const int status = blkid_do_safeprobe(probe);
  ProbeResult result;
  if (status == 0) {
    result.type = lookup(probe, "TYPE");
    result.uuid = lookup(probe, "UUID");
    result.label = lookup(probe, "LABEL");
    result.part_uuid = lookup(probe, "PART_ENTRY_UUID");
  }
  blkid_free_probe(probe);
  // -2: more than one file system signature; blkid declines to choose, and so do we.
  if (status == -1) return std::nullopt;
  return result;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool matches(const RootSpec& spec, const ProbeResult& found) {
  switch (spec.kind) {
    case RootSpec::Kind::Uuid:
      return !found.uuid.empty() && same_ignoring_case(found.uuid, spec.value);
    case RootSpec::Kind::PartUuid:
      return !found.part_uuid.empty() && same_ignoring_case(found.part_uuid, spec.value);
    case RootSpec::Kind::Label:
      return !found.label.empty() && found.label == spec.value;
    case RootSpec::Kind::Path:
      break;
  }
  return false;
}

bool is_block_device(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

std::optional<RootDevice> RootSearch::look() {
  if (spec_.kind == RootSpec::Kind::Path) {
    if (!is_block_device(spec_.value)) return std::nullopt;
    const auto found = probe_device(spec_.value);
    return RootDevice{spec_.value, found ? found->type : ""};
  }
  for (const auto& device : list_block_devices()) {
    const std::string key = device.name + " " + device.dev;
    if (settled_.contains(key)) continue;
    const auto found = probe_device(device.path);
    if (!found) continue;  // not readable yet: try again on the next round
    if (matches(spec_, *found)) return RootDevice{device.path, found->type};
    settled_.insert(key);
  }
  return std::nullopt;
}

std::string present_block_devices() {
  std::string names;
  for (const auto& device : list_block_devices()) {
    names += names.empty() ? "" : ", ";
    names += device.name;
  }
  return names.empty() ? "no block devices present" : "block devices present: " + names;
}

}  // namespace tovrel::init
