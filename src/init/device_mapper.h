#pragma once
// The device-mapper devices the kernel has, as sysfs shows them, and the names under /dev that
// udev gives them: /dev/mapper/<name>, and /dev/<vg>/<lv> for LVM's, each a relative link to
// ../dm-N. Every path is taken below `root`: "" on the machine, a fixture tree in tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::init {

struct MappedDevice {
  std::string kernel_name;         // "dm-0", as in /sys/class/block
  std::string name;                // dm/name
  std::string uuid;                // dm/uuid; empty when it has none
  std::string dev;                 // "major:minor"
  std::vector<std::string> below;  // the kernel names of the devices it maps (its slaves)
};

// Every dm-* device under /sys/class/block whose name and number can be read, by kernel name.
std::vector<MappedDevice> mapped_devices(const std::string& root);

// Whether an LV name is one of the volumes LVM keeps hidden inside another ("pool_tdata",
// "lv_rimage_0", "lv_corig", "pvmove0"): its udev rules give them no /dev/<vg> name.
bool is_hidden_lv_name(std::string_view lv);

// The link target udev gives a device-mapper name under /dev/mapper and /dev/<vg>: "../dm-0".
std::string device_mapper_link_target(const MappedDevice& device);

// Makes /dev/mapper/<name> for every device, and /dev/<vg>/<lv> for every LVM volume but those
// LVM keeps hidden inside another (a thin pool's "pool_tdata", a mirror's "lv_rimage_0"), a link to
// ../dm-N, replacing a node or link that libdevmapper or lvm made there; removes the nodes and
// links under /dev/mapper of names no device has any more (after a rename). /dev/mapper/control
// and anything else that is not a block node or a link is left alone. Returns the paths it
// could not make, with why.
std::vector<std::string> link_device_mapper_names(const std::string& root, const std::vector<MappedDevice>& devices);

}  // namespace tovrel::init
