#pragma once
// Debian's stock amd64 kernel that the boot tests boot, and the disks they make.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovrel::testing {

struct StockKernel {
  std::filesystem::path vmlinuz;
  std::filesystem::path lib_modules;
  std::string version;
  std::string problem;  // why there is none
};

// The stock kernel of a Debian release ("bookworm", "trixie") from scripts/fetch-kernel under
// `source_dir` (downloaded once, then cached); asked once per release and process.
const StockKernel& stock_kernel(const std::filesystem::path& source_dir, const std::string& release = "bookworm");

// Disk images that a script made (once, cached): the directory it printed as its first line, and
// the key=value lines of the manifest there (lines starting with # are comments).
struct MadeDisks {
  std::filesystem::path dir;
  std::map<std::string, std::string> values;
  std::string problem;  // why there are none
  const std::string& operator[](const std::string& key) const { return values.at(key); }
};

// Runs `argv` (a script that prints the directory of its disks) and reads what it made.
MadeDisks make_disks(const std::vector<std::string>& argv);

}  // namespace tovrel::testing
