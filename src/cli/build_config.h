#pragma once
// The resolved settings of one build, made once and read by every stage.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/backend_config.h"
#include "cli/cli.h"
#include "cli/config_file.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

struct BuildConfig {
  Cli cli;
  std::string kernel_version;            // resolved; stages use this, never cli.kernel_version
  std::filesystem::path module_dir;      // "/lib/modules/<kernel_version>" on the host; existed when made
  Backend backend = Backend::Toybox;
  HostRoot host;                         // where the host's files are read
  // The configuration file's further settings (its backend is `backend` above).
  std::vector<std::string> programs = {};  // host programs to add, with what they need to run
  std::vector<std::string> files = {};     // host files to add as they are
  std::vector<StorageLayer> storage = {};  // storage layers to set up at boot
  bool microcode = true;                 // early CPU microcode in front of the image
  bool rescue_shell = true;              // the init may start a rescue shell; "no" goes into the image
  std::optional<std::string> keymap = {};  // as ConfigFile::keymap: nothing for the host's, empty for none
  // luks-tokens: the token kinds the image unlocks LUKS devices with; nothing: those detected.
  std::optional<std::vector<LuksToken>> luks_tokens = std::nullopt;
};

// The version typed on the command line; else /proc/sys/kernel/osrelease, trimmed; else the
// output of `uname -r`, trimmed; else "unknown". Never fails and prints nothing.
std::string resolve_kernel_version(const Cli& cli, const HostRoot& host);

// Resolves the kernel version, reads the configuration (the one file TOVREL_CONFIG names, else
// /etc/tovrel.conf and its drop-ins, see load_host_config) and checks that the module directory
// exists, in that order.
// A kernel version is part of file names (its module directory, its images): one that is empty
// or holds a '/' is an error saying so.
Result<void> check_kernel_version(std::string_view version);

Result<BuildConfig> make_build_config(Cli cli, const HostRoot& host);

}  // namespace tovrel
