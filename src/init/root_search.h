#pragma once
// Finding the root device that root= names, as block devices appear during boot. The search
// reads the machine through BlockDevices, so that it can be run on made-up devices.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "init/boot_options.h"

namespace tovrel::init {

struct BlockDevice {
  std::string name;  // as in /sys/class/block
  std::string path;  // its node below /dev
  std::string dev;   // "major:minor", which tells a device apart from an earlier one of the same name
};

// What libblkid found on a device that it could open; empty strings where it found nothing.
struct ProbeResult {
  std::string type, uuid, label, part_uuid;
  std::string part_label = "";  // the partition table's name of the partition
};

// Whether `spec` names the device whose node is `path` and on which libblkid found `found`: a
// path names its node; a tag its value, which a device without that tag never has. UUIDs ignore
// case, labels do not.
bool names_device(const RootSpec& spec, const std::string& path, const ProbeResult& found);

class BlockDevices {
 public:
  virtual ~BlockDevices() = default;
  // The block devices present, by name.
  virtual std::vector<BlockDevice> list() const = 0;
  virtual bool is_block_device(const std::string& path) const = 0;
  // Nothing when the device cannot be opened or read yet (its disk not ready, ENXIO).
  virtual std::optional<ProbeResult> probe(const std::string& path) const = 0;
  // The number ("major:minor") of the block device node at `path`; "" when there is none.
  virtual std::string node_number(const std::string&) const { return ""; }
  // The paths below /dev that udev would give the device (device_links.h).
  virtual std::vector<std::string> links(const BlockDevice&) const { return {}; }
};

// "block devices present: vda, vda1", or "no block devices present", as `devices` lists them.
std::string present_block_devices(const BlockDevices& devices);

struct RootDevice {
  std::string path;     // the device node below /dev
  std::string fs_type;  // what libblkid found on it; empty when it found nothing
  std::vector<std::string> also_named = {};  // other devices present that the tag names too
};

// Looks for the device that `spec` names. Tags are matched with libblkid's findings; UUIDs
// ignore case. A path names a device present by its node's path, a link udev would give it, or
// the number of the node at the path; the device is then taken as the path names it when its
// node is there, else by its own node. Only the devices listed are opened, never a node of a
// device that is gone (which would have the kernel load drivers for it). A device counts as found once it opens and its file system type is known, or
// `type_named` (rootfstype= names the types to try). Call look() again as devices appear: a
// device already probed without a match is not probed again. The first device found wins; the
// others present that a tag names too (a copied UUID or label) come in `also_named`.
class RootSearch {
 public:
  RootSearch(const RootSpec& spec, bool type_named, const BlockDevices& devices)
      : spec_(spec), type_named_(type_named), devices_(devices) {}

  // `take_untyped`: also take a matching device that opens but shows no type libblkid knows;
  // once every module is loaded, nothing more can come to tell its type.
  std::optional<RootDevice> look(bool take_untyped = false);

 private:
  const RootSpec& spec_;
  bool type_named_;
  const BlockDevices& devices_;
  std::optional<RootDevice> look_by_path(bool take_untyped);

  std::set<std::string> settled_;  // devices already probed that do not match
  std::map<std::string, std::vector<std::string>> links_;  // each device's links, by name and number
};

}  // namespace tovrel::init
