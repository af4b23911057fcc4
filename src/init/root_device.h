#pragma once
// Finding the root device that root= names, as block devices appear during boot.

#include <optional>
#include <set>
#include <string>

#include "init/boot_options.h"

namespace tovrel::init {

struct RootDevice {
  std::string path;     // the device node below /dev
  std::string fs_type;  // what libblkid found on it; empty when it found nothing
};

// Looks for the device that `spec` names among the block devices present. Tags are matched with
// libblkid; UUIDs ignore case. Call look() again as devices appear: a device already probed
// without a match is not probed again.
class RootSearch {
 public:
  explicit RootSearch(const RootSpec& spec) : spec_(spec) {}
  std::optional<RootDevice> look();

 private:
  const RootSpec& spec_;
  std::set<std::string> settled_;  // devices already probed that do not match
};

// "block devices present: vda, vda1", or "no block devices present".
std::string present_block_devices();

}  // namespace tovrel::init
