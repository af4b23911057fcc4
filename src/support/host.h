#pragma once
// The host as the program reads it: every host path ("/proc/...", "/sys/...", "/lib/modules/...",
// "/usr/share/tovrel/...", "/etc/tovrel.conf") is resolved below one root directory. The root is
// "/" in the program and a temporary tree in tests. Messages always show the host path, never
// the root it was resolved under.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/error.h"

namespace tovrel {

class HostRoot {
 public:
  explicit HostRoot(std::filesystem::path root = "/") : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Where the host path `host_path` (absolute, or relative to "/") lies on this machine.
  std::filesystem::path resolve(const std::filesystem::path& host_path) const;

  Result<std::string> read_file(const std::filesystem::path& host_path) const;
  // A small text file such as a sysfs attribute: its text with the white space around it taken
  // off, or nothing when it cannot be read or is not UTF-8.
  std::optional<std::string> read_text(const std::filesystem::path& host_path) const;
  bool is_regular_file(const std::filesystem::path& host_path) const;
  bool is_directory(const std::filesystem::path& host_path) const;

  // The canonical host path (every symbolic link resolved), or nothing if it cannot be resolved.
  // Resolution stays below the root: absolute link targets are taken relative to it.
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& host_path) const;

  // The number of the block device node at `host_path` (its links resolved below the root) as
  // "major:minor", or nothing when it is no block device node.
  std::optional<std::string> block_device_number(const std::filesystem::path& host_path) const;

  // The target of the symbolic link at `host_path`, unchanged, or nothing.
  std::optional<std::filesystem::path> read_link(const std::filesystem::path& host_path) const;

  // Entry names of a directory in the order the system lists them, or nothing if it cannot be listed.
  std::optional<std::vector<std::string>> list_dir(const std::filesystem::path& host_path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tovrel
