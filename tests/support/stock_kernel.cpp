/*
 * Runs the kernel fetch script, turns the two lines it prints, a root directory and a version,
 * into paths, and reads key=value files into a map.
 */
#include "support/stock_kernel.h"

#include <fstream>

#include "support/process.h"

namespace tovrel::testing {

const StockKernel& stock_kernel(const std::filesystem::path& source_dir) {
  // Later calls get this first result, a failure included, whatever source_dir they pass.
  static const StockKernel kernel = [&] {
    StockKernel k;
    const RunResult r = run_command({"bash", (source_dir / "scripts/fetch-kernel").string()});
    const size_t newline = r.out.find('\n');
    if (r.status != 0 || newline == std::string::npos) {
      k.problem = "scripts/fetch-kernel failed: " + r.err;
      return k;
    }
    const std::filesystem::path root = r.out.substr(0, newline);
    k.version = r.out.substr(newline + 1, r.out.find('\n', newline + 1) - newline - 1);
    k.vmlinuz = root / "boot" / ("vmlinuz-" + k.version);
    k.lib_modules = root / "lib/modules";
    return k;
  }();
  return kernel;
}

std::map<std::string, std::string> read_manifest(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream manifest(file);
  for (std::string line; std::getline(manifest, line);) {
    const size_t eq = line.find('=');
    // Splits at the first "=", so "a=b=c" gives "a" the value "b=c". A repeated key keeps its last
    // value.
    if (!line.starts_with('#') && eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace tovrel::testing
