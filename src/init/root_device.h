#pragma once
// Finding the root device that root= names, as block devices appear during boot.

#include <chrono>
#include <optional>
#include <string>

#include "init/boot_options.h"
#include "support/error.h"

namespace tovrel::init {

struct RootDevice {
  std::string path;     // the device node below /dev
  std::string fs_type;  // what libblkid found on it; empty when it found nothing
};

// Polls /dev and /sys/class/block every few milliseconds until the device that `spec` names is
// there, for at most `limit` (no limit when absent). Tags are matched with libblkid; UUIDs
// ignore case. The error names what was waited for and lists the block devices present.
Result<RootDevice> wait_for_root_device(const RootSpec& spec, std::optional<std::chrono::seconds> limit);

}  // namespace tovrel::init
