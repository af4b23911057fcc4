#pragma once
// What the bundled init takes from the kernel command line (/proc/cmdline).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/device_name.h"
#include "formats/kernel_cmdline.h"

namespace tovrel::init {

// root=: a device path, or a tag that libblkid finds on one of the block devices, in any of the
// forms device_name.h reads.
using RootSpec = DeviceName;

// How long the init waits for the root device when the command line says nothing.
inline constexpr int kDefaultRootWaitSeconds = 30;

struct BootOptions {
  std::optional<RootSpec> root;
  std::vector<std::string> fs_types;  // rootfstype=, split at commas; empty: probe the device
  std::string root_flags;             // rootflags=, handed to mount(2) as its data
  bool read_only = true;              // ro (the kernel's default) or rw; the last one wins
  std::string init = "/sbin/init";    // init=
  // rootdelay=N and rootwait=N bound the wait for the root device to N seconds; a bare
  // rootwait waits as long as it takes, as the kernel does.
  int root_wait_seconds = kDefaultRootWaitSeconds;
  bool root_wait_forever = false;
  // rd.break (or rd.break=pre-mount): a shell before the root is mounted, for debugging.
  bool rd_break = false;
  std::vector<std::string> warnings;  // parameters that were ignored, and why
};

// parse_device_name: tags, /dev/disk/by-* links that stand for them, and paths. Nothing for "".
std::optional<RootSpec> parse_root_spec(std::string_view text);

// The options of a whole command line; a later parameter overrides an earlier one.
BootOptions parse_boot_options(std::string_view cmdline);

}  // namespace tovrel::init
