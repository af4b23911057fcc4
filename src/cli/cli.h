#pragma once
// The command line of tovrel.

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace tovrel {

struct Cli {
  std::optional<std::string> kernel_version;  // as typed, not trimmed
  std::vector<std::string> modules;           // one per -m, in order, duplicates kept
  bool no_default_modules = false;
  bool no_auto_root_modules = false;
  std::optional<std::filesystem::path> init_bin;  // raw bytes, need not be UTF-8
};

// How parsing ended when it did not yield a Cli: help was shown (status 0) or a usage error
// was reported (status 2). The text has already been written to `out` or `err`.
struct CliExit {
  int status;
};

// `args` excludes the program name. Help goes to `out`, usage errors with the usage line and a
// hint to use --help go to `err`.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Parses `args` (without the program name) with `app`, for each of the package's programs:
// nothing when they parse; otherwise the exit, after the help went to `out` (0) or the error, the
// usage line "Usage: <usage>" and a hint to use --help went to `err` (2).
std::optional<CliExit> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err, std::string_view usage);

}  // namespace tovrel
