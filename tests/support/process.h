#pragma once
// Runs programs for tests: the built binary as a user runs it, and tools used as oracles.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] from the search path (the sbin directories included, unless `env` sets PATH) with
// `env` added to (or, with an empty value, removed from) the environment, in `cwd`, standard
// input from /dev/null.
RunResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd = ".",
                      const std::map<std::string, std::optional<std::string>>& env = {});

// Host directories bound over the real ones for one run of the binary in a private mount namespace.
struct HostBinds {
  std::optional<std::filesystem::path> lib_modules;    // over /lib/modules
  std::optional<std::filesystem::path> share_tovrel;   // over /usr/share/tovrel
  std::optional<std::filesystem::path> proc;           // over /proc
  std::optional<std::filesystem::path> sys;            // over /sys
  // Laid over /etc (a read-only overlay): its files, such as a crypttab, hide the host's of the
  // same name, and the host's others stay as they are.
  std::optional<std::filesystem::path> etc;
  std::optional<std::filesystem::path> etc_lvm;        // over /etc/lvm
  // Over /lib/firmware and /boot; without them an empty directory hides the machine's own, so
  // its microcode, firmware and kernel configuration never reach a test's image.
  std::optional<std::filesystem::path> firmware;
  std::optional<std::filesystem::path> boot;
  // Shell commands run inside the namespace before and after the binary (in `cwd`, with the
  // binary's exit status kept), e.g. to mount a small tmpfs as the working directory.
  std::string before;
  std::string after;
};

// Whether this machine lets tests make mount namespaces and bind over the host paths (root with
// unshare, and the mount points present); the end-to-end tests skip otherwise.
std::optional<std::string> namespace_unavailable_reason();

// Debian 12's stock kernel tree, as tests/e2e/prepare-kernel-fixtures unpacked it (through
// TOVREL_KERNEL_FIXTURES), for the end-to-end tests that build from it: its /lib/modules and its
// version. The error says why there is none, for a skip.
struct StockModules {
  std::filesystem::path lib_modules;
  std::string version;
};
std::expected<StockModules, std::string> stock_modules();

// Runs the built tovrel binary with `args` in `cwd` inside `unshare -m`, the binds in place.
// TOVREL_CONFIG defaults to a path that does not exist unless `env` sets it.
RunResult run_tovrel(const HostBinds& binds, const std::filesystem::path& cwd, const std::vector<std::string>& args,
                     std::map<std::string, std::optional<std::string>> env = {});

// `zstd -dc` of a file: the decompressed bytes, or nothing if zstd fails.
std::optional<std::string> zstd_decompress(const std::filesystem::path& file);

}  // namespace tovrel::testing
