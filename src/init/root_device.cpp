/*
 * Answers the root search's questions about block devices from sysfs, stat and libblkid. list()
 * reads sysfs anew on each call, so a device that appears between two calls is in the next list,
 * and probe() opens one node to read its signatures and its partition entry. find_device makes a
 * single pass of RootSearch over these answers and does not wait. The class has no state of its
 * own.
 */
#include "init/root_device.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "init/device_links.h"
#include "init/read_file.h"

namespace tovrel::init {
namespace {

// The value found belongs to the probe, so it is copied into a string before probe() frees that.
std::string lookup(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || !value) return "";
  return value;
}

}  // namespace

std::vector<BlockDevice> SystemBlockDevices::list() const {
  std::vector<BlockDevice> devices;
  DIR* dir = ::opendir("/sys/class/block");
  if (!dir) return devices;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string dev = read_first_line("/sys/class/block/" + name + "/dev").value_or("");
    // The kernel writes '/' in a device's node path as '!' in its sysfs name.
    std::string path = "/dev/" + name;
    // Position 5 is just after "/dev/": "cciss!c0d0" becomes /dev/cciss/c0d0, while the device's
    // name keeps its '!'.
    std::replace(path.begin() + 5, path.end(), '!', '/');
    devices.push_back({name, std::move(path), std::move(dev)});
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the first match of a search the same each time. The
  // order is by character, so vda10 comes before vda2.
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return devices;
}

bool SystemBlockDevices::is_block_device(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

std::string SystemBlockDevices::node_number(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

std::vector<std::string> SystemBlockDevices::links(const BlockDevice& device) const {
  return device_links("", device.name);
}

std::optional<ProbeResult> SystemBlockDevices::probe(const std::string& path) const {
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  blkid_probe_enable_partitions(probe, 1);
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
  const int status = blkid_do_safeprobe(probe);
  ProbeResult result;
  // When blkid finds nothing (1) or too much (-2), the fields stay empty and the result is still
  // returned: a search by tag then sets the device aside. Only an error (-1) gives nothing, which
  // has the device probed again.
  if (status == 0) {
    result.type = lookup(probe, "TYPE");
    result.uuid = lookup(probe, "UUID");
    result.label = lookup(probe, "LABEL");
    result.part_uuid = lookup(probe, "PART_ENTRY_UUID");
    result.part_label = lookup(probe, "PART_ENTRY_NAME");
  }
  blkid_free_probe(probe);
  // -2: more than one file system signature; blkid declines to choose, and so do we.
  if (status == -1) return std::nullopt;
  return result;
}

std::string present_block_devices() { return present_block_devices(SystemBlockDevices()); }

std::optional<std::string> find_device(const RootSpec& spec) {
  const SystemBlockDevices devices;
  // Both flags are true because only the device's identity matters here: one that opens but shows
  // no known type is taken as well.
  RootSearch search(spec, true, devices);
  if (auto device = search.look(true)) return device->path;
  return std::nullopt;
}

}  // namespace tovrel::init
