#include "init/device_modaliases.h"

#include <set>

#include "init/read_file.h"

namespace tovrel::init {

std::vector<std::string> device_modaliases(const std::string& root) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  const std::string buses = root + "/sys/bus";
  for (const auto& bus : names_in(buses)) {
    // CPUs' modaliases name features, not devices (LoadOrder leaves them out), and memory blocks
    // and NUMA nodes have none: on a large machine these are most of the entries.
    if (bus == "cpu" || bus == "memory" || bus == "node") continue;
    const std::string devices = buses + "/" + bus + "/devices";
    for (const auto& device : names_in(devices)) {
      auto alias = read_first_line(devices + "/" + device + "/modalias");
      if (alias && !alias->empty() && seen.insert(*alias).second) out.push_back(std::move(*alias));
    }
  }
  return out;
}

}  // namespace tovrel::init
