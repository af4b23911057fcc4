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

// The environment variables of a build, read once where the run starts (read_build_environment);
// nothing below reads the environment. Each is nothing when unset; set to nothing it is "".
struct BuildEnvironment {
  std::optional<std::string> config_file{};        // TOVREL_CONFIG: the one configuration file to read
  std::optional<std::string> backend_dir{};        // TOVREL_BACKEND_DIR: the directory of the userland archives
  std::optional<std::string> source_date_epoch{};  // SOURCE_DATE_EPOCH: the time stamp of every record
};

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
  // TOVREL_BACKEND_DIR: the userland archives' directory, outside the host root; nothing: the
  // installed one on the host.
  std::optional<std::filesystem::path> backend_dir = std::nullopt;
  DriverSet drivers = DriverSet::Default;  // drivers = most: also every storage controller's and keyboard's
  // remote-unlock = ssh: the image carries an SSH server whose logins answer the passphrase
  // prompts, for the keys of `ssh_authorized_keys` (a host path; empty when unset).
  bool remote_unlock_ssh = false;
  std::string ssh_authorized_keys = {};
  uint16_t ssh_port = 22;
  // The image brings up the network at boot: the NICs' drivers go in (see network_modules.h).
  bool network = false;
};

// The version typed on the command line; else /proc/sys/kernel/osrelease, trimmed; else the
// output of `uname -r`, trimmed; else "unknown". Never fails and prints nothing.
std::string resolve_kernel_version(const Cli& cli, const HostRoot& host);

// A kernel version is part of file names (its module directory, its images): one that is empty
// or holds a '/' is an error saying so.
Result<void> check_kernel_version(std::string_view version);

// Resolves the kernel version, reads the configuration (the one file TOVREL_CONFIG names, else
// /etc/tovrel.conf and its drop-ins, see load_host_config) and checks that the module directory
// exists, in that order. The backend directory is the environment's.
Result<BuildConfig> make_build_config(Cli cli, const HostRoot& host, const BuildEnvironment& env);

}  // namespace tovrel
