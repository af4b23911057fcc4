/*
 * Lists the device-mapper devices from sysfs and brings the names under /dev into line with that
 * list. The linking step first collects the wanted names, then removes stale entries, then makes
 * the links, so a renamed device loses its old name in the same pass. It can be run again at any
 * time: a link that is already right is left untouched. A name that cannot be made is added to the
 * returned problems and the remaining devices are still handled.
 */
#include "init/device_mapper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "init/read_file.h"
#include "init/storage_options.h"

namespace tovrel::init {
namespace {

// A name that can be one entry of a directory.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<std::string> link_target(const std::string& path) {
  char buffer[256];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a full buffer may hold only part of it. That
  // counts as no target, and set_link then replaces the link.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// Makes `path` a link to `target` unless it is one already; a directory there stays.
void set_link(const std::string& path, const std::string& target, std::vector<std::string>& problems) {
  // Anything that is not a link gives nullopt, which equals no string, so a plain node goes on to
  // be replaced.
  if (link_target(path) == target) return;
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone is still found and removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      problems.push_back(path + ": a directory is in the way");
      return;
    }
    ::unlink(path.c_str());
  }
  // If the unlink above failed, the old entry makes symlink fail as well, so that case is reported
  // here too.
  if (::symlink(target.c_str(), path.c_str()) != 0) problems.push_back(path + ": " + std::strerror(errno));
}

}  // namespace

bool is_hidden_lv_name(std::string_view lv) {
  static constexpr std::string_view kSuffixes[] = {"_tdata", "_tmeta", "_cdata", "_cmeta", "_cpool", "_corig",
                                                   "_wcorig", "_pmspare", "_mlog", "_vorigin", "_vdata", "_vpool",
                                                   "_iorig", "_imeta", "_rimage", "_rmeta", "_mimage"};
  if (lv.starts_with("pvmove")) return true;
  // A numbered part ("_rimage_0") is known by what comes before its number.
  if (const size_t last = lv.find_last_of('_'); last != std::string_view::npos && last + 1 < lv.size() &&
                                                 lv.find_first_not_of("0123456789", last + 1) == std::string_view::npos) {
    // "lv_rimage_0" becomes "lv_rimage", which the suffixes below can match. A name such as
    // "data_1" becomes "data" and matches none.
    lv = lv.substr(0, last);
  }
  for (const auto suffix : kSuffixes) {
    // Something must come before the suffix, so a volume called just "_tdata" is not taken for a
    // hidden one.
    if (lv.size() > suffix.size() && lv.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<MappedDevice> mapped_devices(const std::string& root) {
  std::vector<MappedDevice> devices;
  const std::string sys = root + "/sys/class/block/";
  for (const auto& kernel_name : names_in(sys)) {
    if (!kernel_name.starts_with("dm-")) continue;
    MappedDevice device;
    device.kernel_name = kernel_name;
    device.name = read_first_line(sys + kernel_name + "/dm/name").value_or("");
    device.uuid = read_first_line(sys + kernel_name + "/dm/uuid").value_or("");
    device.dev = read_first_line(sys + kernel_name + "/dev").value_or("");
    device.below = names_in(sys + kernel_name + "/slaves");
    // Without a name there is nothing to link, and a device can vanish between the listing and
    // these reads.
    if (device.name.empty() || device.dev.empty()) continue;
    devices.push_back(std::move(device));
  }
  return devices;
}

// The relative target holds from /dev/mapper and from /dev/<vg>, both one level below /dev, and it
// stays within a fixture tree.
std::string device_mapper_link_target(const MappedDevice& device) { return "../" + device.kernel_name; }

std::vector<std::string> link_device_mapper_names(const std::string& root, const std::vector<MappedDevice>& devices) {
  std::vector<std::string> problems;
  const std::string mapper = root + "/dev/mapper/";
  ::mkdir((root + "/dev/mapper").c_str(), 0755);
  std::set<std::string> names;
  for (const auto& device : devices) {
    // A name with a slash, or "..", would lead out of the directory, so it is left out here and in
    // the loop that makes the links.
    if (is_plain_name(device.name)) names.insert(device.name);
  }
  // Names left from a device that is gone or was renamed; libdevmapper made nodes, udev links.
  for (const auto& entry : names_in(mapper)) {
    struct stat st;
    if (names.contains(entry) || ::lstat((mapper + entry).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) || S_ISBLK(st.st_mode)) ::unlink((mapper + entry).c_str());
  }
  for (const auto& device : devices) {
    if (!is_plain_name(device.name)) continue;
    const std::string target = device_mapper_link_target(device);
    set_link(mapper + device.name, target, problems);
    if (!device.uuid.starts_with("LVM-")) continue;
    // A layer beneath a volume ("vg-lv-real") gets no name of its own.
    const auto lvm = split_lvm_dm_name(device.name);
    // A group called "mapper" would put its volumes in /dev/mapper, among the mapping names.
    if (!lvm || !is_plain_name(lvm->vg) || !is_plain_name(lvm->lv) || lvm->vg == "mapper") continue;
    if (is_hidden_lv_name(lvm->lv)) continue;
    const std::string group = root + "/dev/" + lvm->vg;
    ::mkdir(group.c_str(), 0755);
    set_link(group + "/" + lvm->lv, target, problems);
  }
  return problems;
}

}  // namespace tovrel::init
