/*
 * Works out the link names of a block device from its sysfs attributes and from the place of its
 * directory in the device tree. A device-mapper device is named from its mapping and uuid alone.
 * For anything else a partition is first traced to its disk, whose by-id names come from serial
 * numbers and world wide names and whose by-path names come from the buses between the PCI device
 * and the disk. What cannot be read or recognised yields fewer names, not an error. The last
 * function goes from a dm node's path to its mapper name, and checks that name against the node
 * before using it.
 */
#include "init/device_links.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

#include "formats/text.h"
#include "init/device_mapper.h"
#include "init/read_file.h"
#include "init/storage_options.h"

namespace tovrel::init {
namespace {

// A missing attribute and an empty one both come back as "", so callers need only test for empty.
std::string attribute(const std::string& root, const std::string& name, const std::string& file) {
  return read_first_line(root + "/sys/class/block/" + name + "/" + file).value_or("");
}

// A value as udev's rules put it into a link name: white space and what a name may not hold as '_'.
std::string link_safe(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Each byte is judged alone and replaced one for one, so "a  b" becomes "a__b". Bytes from
    // 0x80 up pass, which keeps UTF-8 sequences whole.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("#+-.:=@_").find(c) != std::string_view::npos || u >= 0x80;
    out += kept ? c : '_';
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  // A character other than a blank exists by now, so find_last_not_of cannot return npos.
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Whether `text` is a PCI device's sysfs name, "0000:00:1f.2".
bool is_pci_address(std::string_view text) {
  // The length is tested first, which keeps the fixed indexes here and below in range.
  if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.') return false;
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "2:0:1:0", a SCSI device's sysfs name: host, channel, target, lun.
std::optional<std::vector<unsigned>> scsi_address(std::string_view text) {
  std::vector<unsigned> parts;
  for (const auto part : split_at(text, ":")) {
    // strtoul would also take a sign or leading blanks, so anything but digits is refused before
    // it runs.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    parts.push_back(static_cast<unsigned>(std::strtoul(std::string(part).c_str(), nullptr, 10)));
  }
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// The whole rest of the text must be digits, and at least one: with the prefix "host", "host2"
// gives 2, while "host" and "host2a" give nothing. This lets callers tell a numbered device from a
// directory whose name only begins alike.
std::optional<unsigned> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  const std::string_view digits = text.substr(prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return static_cast<unsigned>(std::strtoul(std::string(digits).c_str(), nullptr, 10));
}

// The canonical sysfs directory of the device, below `root`, split into its components.
std::vector<std::string> device_path(const std::string& root, const std::string& name) {
  char resolved[PATH_MAX];
  // realpath follows the class link to the real directory. The components start at the file
  // system's own root, so those of `root` are among them, and joining them with "/" gives a path
  // that can be opened again.
  if (!::realpath((root + "/sys/class/block/" + name).c_str(), resolved)) return {};
  std::vector<std::string> parts;
  for (const auto part : split_at(resolved, "/")) {
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

// The kind of disk is told by its kernel name, and a kind not listed here gets no names. The
// caller adds the directory and any partition suffix.
std::vector<std::string> disk_ids(const std::string& root, const std::string& disk) {
  std::vector<std::string> ids;
  if (disk.starts_with("vd")) {
    if (const std::string serial = attribute(root, disk, "serial"); !serial.empty()) {
      ids.push_back("virtio-" + link_safe(serial));
    }
  } else if (disk.starts_with("nvme")) {
    const std::string serial = attribute(root, disk, "device/serial");
    const std::string model = attribute(root, disk, "device/model");
    if (!serial.empty() && !model.empty()) {
      const std::string id = "nvme-" + link_safe(model + "_" + serial);
      ids.push_back(id);
      if (const std::string nsid = attribute(root, disk, "nsid"); !nsid.empty()) ids.push_back(id + "_" + nsid);
    }
    if (const std::string wwid = attribute(root, disk, "wwid"); !wwid.empty()) ids.push_back("nvme-" + link_safe(wwid));
  } else if (disk.starts_with("sd")) {
    const std::string wwid = attribute(root, disk, "device/wwid");
    // The kernel's ATA layer gives a disk the T10 identifier "ATA", padded to 8, then the
    // model in 40 characters and the serial number in 20, as ATA's IDENTIFY has them.
    constexpr std::string_view kAta = "t10.ATA     ";
    // The prefix takes 12 bytes, so the model is bytes 12 to 51 and the serial number starts at
    // 52. Requiring more than 52 bytes leaves at least one for the serial number.
    if (wwid.starts_with(kAta) && wwid.size() > kAta.size() + 40) {
      const std::string model = trimmed(std::string_view(wwid).substr(kAta.size(), 40));
      const std::string serial = trimmed(std::string_view(wwid).substr(kAta.size() + 40));
      // Both fields have lost their padding by now; otherwise link_safe would turn each blank of
      // it into '_'. Blanks inside the model do become '_'.
      if (!model.empty() && !serial.empty()) ids.push_back("ata-" + link_safe(model + "_" + serial));
    } else if (wwid.starts_with("naa.")) {
      ids.push_back("wwn-0x" + link_safe(wwid.substr(4)));
    }
  }
  return ids;
}

std::vector<std::string> disk_paths(const std::string& root, const std::string& disk) {
  const auto parts = device_path(root, disk);
  // The nearest PCI device above the disk: udev's path starts there.
  size_t pci = parts.size();
  // There is no break on a match, so the last address wins: PCI bridges come earlier in the path
  // than the device behind them. If none matches, `pci` keeps the value parts.size().
  for (size_t i = 0; i < parts.size(); ++i) {
    if (is_pci_address(parts[i])) pci = i;
  }
  if (pci == parts.size()) return {};
  const std::string base = "pci-" + parts[pci];
  std::optional<unsigned> ata_port;
  std::optional<size_t> host_at;
  std::optional<std::vector<unsigned>> scsi;
  bool virtio = false, nvme = false, other = false;
  for (size_t i = pci + 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // What follows is the disk's own directory, which says nothing about the buses.
    if (part == "block" || part == disk) break;
    if (auto port = number_after(part, "ata")) {
      ata_port = port;
    } else if (number_after(part, "host")) {
      host_at = i;
    } else if (auto address = scsi_address(part)) {
      scsi = address;
    } else if (number_after(part, "virtio")) {
      virtio = true;
    } else if (part == "nvme" || number_after(part, "nvme")) {
      nvme = true;
    } else if (!part.starts_with("target") && !number_after(part, "link") && !number_after(part, "dev")) {
      other = true;  // a bus of which udev's path says more than is read here (USB, a bridge)
    }
  }
  // One unrecognised component drops all by-path names, since a name built from the rest would
  // leave out part of the path.
  if (other) return {};
  if (nvme) {
    const std::string nsid = attribute(root, disk, "nsid");
    if (nsid.empty()) return {};
    return {base + "-nvme-" + nsid};
  }
  // This must come before the SCSI case: libata disks also sit below a SCSI host and have a SCSI
  // address, so they would match there too.
  if (ata_port && scsi) {
    // The port's number as libata counts it, which the name "ataN" need not be.
    const std::string port_no =
        read_first_line(root + "/sys/class/ata_port/ata" + std::to_string(*ata_port) + "/port_no").value_or("");
    if (port_no.empty()) return {};
    // With port_no "2" and the SCSI address 1:0:0:0 the names end in "-ata-2.0" and "-ata-2".
    return {base + "-ata-" + port_no + "." + std::to_string((*scsi)[1]), base + "-ata-" + port_no};
  }
  if (host_at && scsi) {
    // Hosts are numbered from the first one of their controller.
    std::string parent_dir;
    // Stops short of the host's own component, which leaves the directory that holds all hosts of
    // this controller.
    for (size_t i = 0; i < *host_at; ++i) parent_dir += "/" + parts[i];
    unsigned first = UINT_MAX;
    for (const auto& entry : names_in(parent_dir)) {
      if (auto host = number_after(entry, "host")) first = std::min(first, *host);
    }
    // With host2 and host3 in the directory, a disk at 3:0:1:0 becomes "-scsi-1:0:1:0". The test
    // covers a listing without hosts, and keeps the unsigned subtraction below from wrapping.
    if (first == UINT_MAX || first > (*scsi)[0]) return {};
    return {base + "-scsi-" + std::to_string((*scsi)[0] - first) + ":" + std::to_string((*scsi)[1]) + ":" +
            std::to_string((*scsi)[2]) + ":" + std::to_string((*scsi)[3])};
  }
  // A virtio SCSI controller's disks were named by host above, so only a disk without a SCSI
  // address takes the bare virtio name.
  if (virtio && !scsi) return {base, "virtio-" + base};
  return {};
}

}  // namespace

std::vector<std::string> device_links(const std::string& root, const std::string& name) {
  std::vector<std::string> links;
  // Only device-mapper devices have this attribute, so it decides the branch, which returns
  // without looking for disk names.
  if (const std::string mapping = attribute(root, name, "dm/name"); !mapping.empty()) {
    const std::string uuid = attribute(root, name, "dm/uuid");
    links.push_back("/dev/mapper/" + mapping);
    if (uuid.starts_with("LVM-")) {
      // The volume group and volume are joined in one mapping name and have to be split again. A
      // hidden volume keeps its mapper and by-id names but gets none under its group.
      const auto lv = split_lvm_dm_name(mapping);
      if (lv && !is_hidden_lv_name(lv->lv)) links.push_back("/dev/" + lv->vg + "/" + lv->lv);
    }
    links.push_back("/dev/disk/by-id/dm-name-" + mapping);
    if (!uuid.empty()) links.push_back("/dev/disk/by-id/dm-uuid-" + uuid);
    return links;
  }
  std::string disk = name, suffix;
  if (const std::string partition = attribute(root, name, "partition"); !partition.empty()) {
    const auto parts = device_path(root, name);
    if (parts.size() < 2) return links;
    // A partition's directory lies inside its disk's: for ".../block/sda/sda1" the last component
    // but one is "sda". With partition 1 the suffix is "-part1".
    disk = parts[parts.size() - 2];
    suffix = "-part" + partition;
  }
  for (const auto& id : disk_ids(root, disk)) links.push_back("/dev/disk/by-id/" + id + suffix);
  for (const auto& path : disk_paths(root, disk)) links.push_back("/dev/disk/by-path/" + path + suffix);
  return links;
}

std::string root_source(const std::string& root, const std::string& path) {
  if (!path.starts_with("/dev/dm-")) return path;
  // Drops the five characters of "/dev/", leaving the kernel name that sysfs uses, such as "dm-0".
  const std::string name = path.substr(5);
  const std::string mapping = attribute(root, name, "dm/name");
  if (mapping.empty()) return path;
  // Both conditions are needed: a mapping called "luks-..." whose uuid is not a LUKS one still
  // goes on to get its mapper name.
  if (mapping.starts_with("luks-") && attribute(root, name, "dm/uuid").starts_with("CRYPT-LUKS")) return path;
  const std::string named = "/dev/mapper/" + mapping;
  struct stat node, mapped;
  if (::stat((root + path).c_str(), &node) != 0 || ::stat((root + named).c_str(), &mapped) != 0) return path;
  // stat follows links, so equal device numbers show that the name leads to this very device and
  // not to another that held the name before. Any doubt returns the path unchanged.
  if (!S_ISBLK(mapped.st_mode) || node.st_rdev != mapped.st_rdev) return path;
  return named;
}

}  // namespace tovrel::init
