#pragma once
// Debian's stock amd64 kernel that the boot tests boot, and the manifests of the disks they make.

#include <filesystem>
#include <map>
#include <string>

namespace tovrel::testing {

struct StockKernel {
  std::filesystem::path vmlinuz;
  std::filesystem::path lib_modules;
  std::string version;
  std::string problem;  // why there is none
};

// From scripts/fetch-kernel under `source_dir` (downloaded once, then cached); asked once per process.
const StockKernel& stock_kernel(const std::filesystem::path& source_dir);

// The key=value lines of a manifest file; lines starting with # are comments.
std::map<std::string, std::string> read_manifest(const std::filesystem::path& file);

}  // namespace tovrel::testing
