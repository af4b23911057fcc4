#pragma once
// Starting md arrays at boot with mdadm: assembled from their complete members while the
// devices come, and at the end of the root's wait started with the members they have.

#include <string>
#include <vector>

#include "formats/error.h"
#include "init/command_runner.h"
#include "init/console.h"
#include "init/root_search.h"

namespace tovrel::init {

// The md arrays among `devices` that have not started: "inactive" in
// <root>/sys/class/block/<name>/md/array_state.
std::vector<std::string> inactive_md_arrays(const BlockDevices& devices, const std::string& root = "");

// mdadm through `runner`, the machine below `root` ("" at boot). Everything referred to must
// outlive this.
class MdArrays {
 public:
  MdArrays(CommandRunner& runner, BootConsole& console, const BlockDevices& devices, std::string root = "")
      : runner_(runner), console_(console), devices_(devices), root_(std::move(root)) {}

  // Runs `mdadm <args>`; a failure to run it is a warning. A scan (`--assemble --scan ...`)
  // runs only while a device is an md array or holds a member of one (a *_raid_member that
  // libblkid finds): elsewhere mdadm would only say that it found no arrays.
  void assemble(const std::vector<std::string>& args);

  // Starts each inactive array with the members it has (mdadm --run, said for each), then
  // whatever else the scan finds (--assemble --scan --run). Fails naming the arrays still
  // inactive then: too few members to run.
  Result<void> start_degraded();

 private:
  bool members_present() const;

  CommandRunner& runner_;
  BootConsole& console_;
  const BlockDevices& devices_;
  std::string root_;
};

}  // namespace tovrel::init
