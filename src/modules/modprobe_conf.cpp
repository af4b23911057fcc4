/*
 * Merges the host's modprobe.d files into one configuration, keeps the entries whose module is in
 * the wanted set, and formats those as the text of a single file.
 */
#include "modules/modprobe_conf.h"

#include <algorithm>

#include "formats/module_config.h"
#include "formats/text.h"

namespace tovrel {

Result<std::string> host_modprobe_conf(const HostRoot& host, const std::set<std::string>& modules) {
  constexpr const char* kDir = "/etc/modprobe.d";
  auto names = host.list_dir(kDir).value_or(std::vector<std::string>{});
  // A name of five characters or fewer holds no more than the suffix, so ".conf" itself is dropped
  // while "a.conf" stays.
  std::erase_if(names, [](const std::string& name) { return name.size() <= 5 || !name.ends_with(".conf"); });
  std::sort(names.begin(), names.end());
  init::ModuleConfig all;
  for (const auto& name : names) {
    const std::string path = std::string(kDir) + "/" + name;
    // Anything but a regular file is passed over, whereas a regular file that cannot be read fails
    // the whole call.
    if (!host.is_regular_file(path)) continue;
    auto text = host.read_file(path);
    if (!text) return fail(std::move(text.error()).context("failed to read " + path));
    init::merge_module_config(all, init::parse_modprobe_conf(*text));
  }
  init::ModuleConfig kept;
  for (auto& [module, params] : all.options) {
    if (modules.contains(module)) kept.options.emplace(module, std::move(params));
  }
  for (const auto& module : all.blacklist) {
    if (modules.contains(module)) kept.blacklist.insert(module);
  }
  return init::format_modprobe_conf(kept);
}

}  // namespace tovrel
