#pragma once
// The udev database records the real root's udev needs for the devices this init set up, in
// /run/udev/data/b<major>:<minor>, which moves into the real root with /run.
//
// The real root's udev replays an "add" event for every device. lvm2's device-mapper rules take
// such an event for a set-up device only when the database already says so (an initramfs that
// runs udev leaves that behind); otherwise they mark the device not ready (SYSTEMD_READY=0) and
// systemd waits in vain for what is on it. Likewise lvm2's rules mark an md array that holds a
// physical volume not ready on "add" unless the database says the array was seen active.

#include <string>
#include <vector>

namespace tovrel::init {

inline constexpr const char* kUdevDataDir = "/run/udev/data";

struct UdevRecord {
  std::string dev;   // "major:minor", decimal
  std::string text;  // the whole record
};

// The records for the block devices under /sys/class/block below `root`: every device-mapper
// device, and every md array that is running (its md/array_state neither "clear" nor
// "inactive"). In the order of the devices' kernel names.
std::vector<UdevRecord> udev_records(const std::string& root);

// Writes each record as <root>/run/udev/data/b<dev>, replacing one that is there. Returns the
// files it could not write, with why.
std::vector<std::string> write_udev_records(const std::string& root, const std::vector<UdevRecord>& records);

}  // namespace tovrel::init
