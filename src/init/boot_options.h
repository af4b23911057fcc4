#pragma once
// What the bundled init takes from the kernel command line (/proc/cmdline).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/kernel_cmdline.h"

namespace tovrel::init {

// root=: a device path, or a tag that libblkid finds on one of the block devices. A partition's
// label (PartLabel) names a device only in a crypttab.
struct RootSpec {
  enum class Kind { Path, Uuid, PartUuid, Label, PartLabel };
  Kind kind = Kind::Path;
  std::string value;  // the path, or the tag's value
  std::string text;   // as written after "root=", for messages
};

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

// "UUID=", "PARTUUID=" and "LABEL=" name tags; anything else is a device path. Nothing for "".
std::optional<RootSpec> parse_root_spec(std::string_view text);

// The options of a whole command line; a later parameter overrides an earlier one.
BootOptions parse_boot_options(std::string_view cmdline);

}  // namespace tovrel::init
