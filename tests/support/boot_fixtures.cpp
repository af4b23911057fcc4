/*
 * Runs scripts and turns what they print into paths for boot tests. A script that fails is
 * reported through `problem`, not by a throw here, so callers check that first. Only the kernels
 * are remembered within the process.
 */
#include "support/boot_fixtures.h"

#include <fstream>
#include <map>
#include <mutex>

#include "support/process.h"

namespace tovrel::testing {

const StockKernel& stock_kernel(const std::filesystem::path& source_dir, const std::string& release) {
  static std::map<std::string, StockKernel> kernels;
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  if (const auto it = kernels.find(release); it != kernels.end()) return it->second;
  // A failed fetch is stored too, so it is not retried. Later insertions leave the returned
  // reference valid, as std::map never moves its elements.
  return kernels[release] = [&] {
    StockKernel k;
    const RunResult r = run_command({"bash", (source_dir / "scripts/fetch-kernel").string(), release});
    const size_t newline = r.out.find('\n');
    if (r.status != 0 || newline == std::string::npos) {
      k.problem = "scripts/fetch-kernel failed: " + r.err;
      return k;
    }
    const std::filesystem::path root = r.out.substr(0, newline);
    // The second line of output; without a final newline the count is huge and substr stops at the
    // end.
    k.version = r.out.substr(newline + 1, r.out.find('\n', newline + 1) - newline - 1);
    k.vmlinuz = root / "boot" / ("vmlinuz-" + k.version);
    k.lib_modules = root / "lib/modules";
    return k;
  }();
}

MadeDisks make_disks(const std::vector<std::string>& argv) {
  MadeDisks d;
  const RunResult r = run_command(argv);
  if (r.status != 0) {
    d.problem = argv.back() + " failed: " + r.err;
    return d;
  }
  d.dir = r.out.substr(0, r.out.find('\n'));
  std::ifstream manifest(d.dir / "manifest");
  for (std::string line; std::getline(manifest, line);) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so "a=b=c" gives "a" the value "b=c".
    if (!line.starts_with('#') && eq != std::string::npos) d.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return d;
}

}  // namespace tovrel::testing
