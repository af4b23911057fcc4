#include "init/device_modaliases.h"

#include <set>

#include "init/read_file.h"

namespace tovrel::init {

std::vector<std::string> device_modaliases(const std::string& root) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  const std::string buses = root + "/sys/bus";
  for (const auto& bus : names_in(buses)) {
    const std::string devices = buses + "/" + bus + "/devices";
    for (const auto& device : names_in(devices)) {
      auto alias = read_first_line(devices + "/" + device + "/modalias");
      if (alias && !alias->empty() && seen.insert(*alias).second) out.push_back(std::move(*alias));
    }
  }
  return out;
}

}  // namespace tovrel::init
