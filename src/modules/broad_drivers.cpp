/*
 * Picks storage and input drivers out of the module graph. broad_driver_paths keeps a module when
 * its path lies in a listed directory, modules.alias ties it to a bus, it is not left out by name,
 * and nothing it needs, however deep, is a network module. A short list of further names is then
 * added without those tests.
 */
#include "modules/broad_drivers.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "formats/text.h"
#include "modules/module_name.h"

namespace tovrel {
namespace {

constexpr std::string_view kBroadDriverDirs[] = {
    "kernel/drivers/ata/",         "kernel/drivers/scsi/",        "kernel/drivers/block/",
    "kernel/drivers/nvme/host/",   "kernel/drivers/message/fusion/", "kernel/drivers/usb/storage/",
    "kernel/drivers/usb/host/",    "kernel/drivers/mmc/",         "kernel/drivers/hid/",
};

// Storage and keyboard drivers that live elsewhere in the tree.
constexpr std::string_view kBroadDriverNames[] = {"vmd", "atkbd", "i8042", "serio_raw"};

constexpr std::string_view kLeftOut[] = {"floppy"};

constexpr std::string_view kNetworkDirs[] = {"kernel/net/", "kernel/drivers/net/", "kernel/drivers/infiniband/"};

// A plain prefix test: the slash that ends each table entry keeps "kernel/net/" from matching a
// sibling such as "kernel/network/".
bool under(std::string_view path, std::span<const std::string_view> dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](std::string_view dir) { return path.starts_with(dir); });
}

// The names of the modules that modules.alias gives an alias of a bus ("pci:v...", "usb:v...",
// "acpi*:PNP...:*"), not only other names ("block-major-2-*", "devname:...", "pata_winbond").
std::unordered_set<std::string> modules_with_device_alias(std::string_view modules_alias) {
  std::unordered_set<std::string> names;
  for (size_t pos = 0; pos < modules_alias.size();) {
    // find gives npos on a last line without a line feed, and min turns that into the end of the
    // text. pos moves on before the checks below, so a skipped line cannot stall the loop.
    const size_t end = std::min(modules_alias.find('\n', pos), modules_alias.size());
    const auto words = split_white_space(modules_alias.substr(pos, end - pos));
    pos = end + 1;
    if (words.size() != 3 || words[0] != "alias") continue;
    const std::string_view pattern = words[1];
    const size_t colon = pattern.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view bus = pattern.substr(0, colon);
    if (bus == "devname" || bus == "symbol") continue;
    names.insert(normalize_module_name(words[2]));
  }
  return names;
}

// Whether `path` or anything it needs lies in kNetworkDirs.
bool needs_network(const ModuleGraph& graph, const std::string& path, std::unordered_set<std::string>& seen) {
  if (under(path, kNetworkDirs)) return true;
  // A path seen before gave no network module or is still being walked, since the first hit ends
  // the whole search. Returning false here also ends a dependency cycle.
  if (!seen.insert(path).second) return false;
  const auto found = graph.deps().find(path);
  if (found == graph.deps().end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& dep) { return needs_network(graph, dep, seen); });
}

}  // namespace

std::vector<std::string> broad_driver_paths(const ModuleGraph& graph, std::string_view modules_alias) {
  const auto drivers = modules_with_device_alias(modules_alias);
  std::vector<std::string> paths;
  for (const auto& [path, deps] : graph.deps()) {
    if (!under(path, kBroadDriverDirs)) continue;
    const std::string name = normalize_module_name(path);
    if (!drivers.contains(name) || std::ranges::find(kLeftOut, name) != std::end(kLeftOut)) continue;
    // The set must be new for each driver: a path that led to a network module stays in it, and
    // would read as false in a later search.
    std::unordered_set<std::string> seen;
    if (!needs_network(graph, path, seen)) paths.push_back(path);
  }
  // Only the paths found by directory are sorted; the named ones follow in table order, and one
  // already present is not added twice.
  std::sort(paths.begin(), paths.end());
  for (const auto name : kBroadDriverNames) {
    const auto found = graph.by_name().find(std::string(name));
    if (found == graph.by_name().end() || found->second.empty()) continue;
    if (std::ranges::find(paths, found->second.front()) == paths.end()) paths.push_back(found->second.front());
  }
  return paths;
}

}  // namespace tovrel
