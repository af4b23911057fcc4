#pragma once
// The resolved settings of one build, made once and read by every stage.

#include <filesystem>
#include <string>

#include "cli/backend_config.h"
#include "cli/cli.h"
#include "support/error.h"
#include "support/host.h"

namespace tovrel {

struct BuildConfig {
  Cli cli;
  std::string kernel_version;            // resolved; stages use this, never cli.kernel_version
  std::filesystem::path module_dir;      // "/lib/modules/<kernel_version>" on the host; existed when made
  Backend backend = Backend::Toybox;
  HostRoot host;                         // where the host's files are read
};

// The version typed on the command line; else /proc/sys/kernel/osrelease, trimmed; else the
// output of `uname -r`, trimmed; else "unknown". Never fails and prints nothing.
std::string resolve_kernel_version(const Cli& cli, const HostRoot& host);

// Resolves the kernel version, reads the configuration file (TOVREL_CONFIG, else /etc/tovrel.conf)
// and checks that the module directory exists, in that order.
Result<BuildConfig> make_build_config(Cli cli, const HostRoot& host);

}  // namespace tovrel
