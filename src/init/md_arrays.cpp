/*
 * Finds md arrays the kernel reports as inactive and has mdadm assemble them or start them short
 * of members. Every mdadm call goes through assemble, which turns a failed run into a warning.
 * start_degraded therefore takes its result from the array states in sysfs, read again after the
 * last mdadm run.
 */
#include "init/md_arrays.h"

#include <sys/stat.h>

#include "init/read_file.h"

namespace tovrel::init {

std::vector<std::string> inactive_md_arrays(const BlockDevices& devices, const std::string& root) {
  std::vector<std::string> arrays;
  for (const auto& device : devices.list()) {
    if (!device.name.starts_with("md")) continue;
    // A state that cannot be read becomes "" and does not count as inactive.
    if (read_first_line(root + "/sys/class/block/" + device.name + "/md/array_state").value_or("") == "inactive") {
      arrays.push_back(device.name);
    }
  }
  return arrays;
}

bool MdArrays::members_present() const {
  for (const auto& device : devices_.list()) {
    if (device.name.starts_with("md")) return true;
    // linux_raid_member, and the firmware RAID formats mdadm starts (ddf_raid_member, isw_raid_member).
    const auto found = devices_.probe(device.path);
    if (found && found->type.ends_with("_raid_member")) return true;
  }
  return false;
}

void MdArrays::assemble(const std::vector<std::string>& args) {
  // Only a leading --assemble is held back: "--run /dev/md0" goes ahead without probing any
  // device.
  if (!args.empty() && args.front() == "--assemble" && !members_present()) return;
  ::mkdir((root_ + "/run/mdadm").c_str(), 0755);
  if (auto r = runner_.run("mdadm", args); !r) console_.say("warning: " + r.error().chain());
}

Result<void> MdArrays::start_degraded() {
  for (const auto& array : inactive_md_arrays(devices_, root_)) {
    console_.say("md array " + array + " still misses members: starting it degraded");
    assemble({"--run", "/dev/" + array});
  }
  assemble({"--assemble", "--scan", "--run"});
  // The list is read afresh, since the runs above may have started arrays or brought up new
  // inactive ones.
  if (const auto stuck = inactive_md_arrays(devices_, root_); !stuck.empty()) {
    std::string names;
    for (const auto& name : stuck) names += (names.empty() ? "" : ", ") + name;
    return fail("md array " + names + " cannot start: too few members (" + present_block_devices(devices_) + ")");
  }
  return {};
}

}  // namespace tovrel::init
