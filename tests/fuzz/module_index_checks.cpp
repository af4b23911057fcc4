// The checks of the module index files: modules.dep alone, and each of the soft dependency files
// beside fixed texts of the other two, all ending in dependency walks whose order is checked.

#include <algorithm>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "modules/module_graph.h"
#include "modules/module_name.h"
#include "modules/soft_deps.h"
#include "formats/text.h"

namespace tovrel::testing {
namespace {

using namespace std::string_view_literals;

// A walk that succeeded places each module once, each a module of the graph, everything that a
// placed module needs or loads, and each module after what it needs (its dependencies and the
// modules its soft dependencies load first) unless the two are on one cycle, which the walk must
// cut somewhere.
void require_well_formed_walk(const ModuleGraph& graph, const std::vector<std::string>& ordered,
                              ModuleExtras* extras) {
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < ordered.size(); ++i) {
    require(graph.deps().contains(ordered[i]), "a walk placed a path that modules.dep lacks");
    require(position.emplace(ordered[i], i).second, "a walk placed a module twice");
  }
  static const std::vector<std::string> kNone;
  auto edges = [&](const std::string& path, int kind) -> const std::vector<std::string>& {
    if (kind == 0) return graph.deps().at(path);
    if (!extras) return kNone;
    return kind == 1 ? extras->before(path) : extras->after(path);
  };
  // Whether `to` is reached from `from` by any kind of edge.
  auto reaches = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> todo{from};
    std::unordered_set<std::string> seen{from};
    while (!todo.empty()) {
      const std::string at = todo.back();
      todo.pop_back();
      if (at == to) return true;
      for (int kind = 0; kind < 3; ++kind) {
        for (const std::string& next : edges(at, kind)) {
          if (graph.deps().contains(next) && seen.insert(next).second) todo.push_back(next);
        }
      }
    }
    return false;
  };
  for (const std::string& path : ordered) {
    for (int kind = 0; kind < 3; ++kind) {
      for (const std::string& other : edges(path, kind)) {
        require(position.contains(other), "a walk left out a module that a placed one needs or loads");
        // A module to load after this one may have been placed long before it.
        if (kind == 2) continue;
        require(position[other] < position[path] || reaches(other, path),
                "a walk placed a module before one it needs, outside any cycle");
      }
    }
  }
}

constexpr std::string_view kModuleDir = "/lib/modules/6.1.0-58-amd64";

void check_walks_of_graph(std::string_view modules_dep) {
  auto graph = ModuleGraph::parse(std::string(kModuleDir), modules_dep, std::nullopt);
  if (!graph) return;
  for (const auto& [name, paths] : graph->by_name()) {
    for (const std::string& path : paths) {
      require(graph->deps().contains(path), "a module name leads to a path that modules.dep lacks");
      // A path on two lines stands twice under its name; that is the index's own record.
      require(normalize_module_name(path) == name, "a module path is listed under another name");
    }
  }
  // A quadratic amount of work at most: a few walks over an input of a few kilobytes.
  size_t walks = 0;
  for (const auto& [path, deps] : graph->deps()) {
    if (++walks > 32) break;
    if (path.find('/') != std::string::npos) {
      auto resolved = graph->resolve_request(path);
      require(resolved && *resolved && **resolved == path, "a module path of modules.dep does not resolve to itself");
    }
    ModuleWalk walk;
    if (!graph->visit(path, walk)) continue;  // a dependency without a line of its own
    require(walk.visiting.empty(), "a finished walk is still visiting modules");
    require(std::find(walk.ordered.begin(), walk.ordered.end(), path) != walk.ordered.end(),
            "a walk left out the module it was asked for");
    require_well_formed_walk(*graph, walk.ordered, nullptr);
  }
}

// A small piece of the stock kernel's index, for the soft dependency files to point into.
constexpr std::string_view kModulesDep =
    "kernel/fs/ext4/ext4.ko: kernel/fs/jbd2/jbd2.ko kernel/fs/mbcache.ko kernel/lib/crc16.ko\n"
    "kernel/fs/jbd2/jbd2.ko:\n"
    "kernel/fs/mbcache.ko:\n"
    "kernel/lib/crc16.ko:\n"
    "kernel/arch/x86/crypto/crc32c-intel.ko:\n"
    "kernel/crypto/crc32c_generic.ko:\n"
    "kernel/crypto/gcm.ko:\n"
    "kernel/crypto/ccm.ko:\n"
    "kernel/fs/smb/client/cifs.ko: kernel/fs/netfs/netfs.ko\n"
    "kernel/fs/netfs/netfs.ko:\n"
    "kernel/drivers/ata/ahci.ko: kernel/drivers/ata/libahci.ko\n"
    "kernel/drivers/ata/libahci.ko:\n";

constexpr std::string_view kSoftdep =
    "# Soft dependencies extracted from modules themselves.\n"
    "softdep ext4 pre: crypto-crc32c\n"
    "softdep jbd2 pre: crypto-crc32c\n"
    "softdep cifs pre: gcm\n"
    "softdep cifs pre: ccm\n"
    "softdep cifs pre: zpool-zbud\n"
    "softdep ahci post: pata-acpi\n";

constexpr std::string_view kAliases =
    "# Aliases extracted from modules themselves.\n"
    "alias crypto-crc32c-intel crc32c_intel\n"
    "alias crc32c-intel crc32c_intel\n"
    "alias crypto-crc32c crc32c_intel\n"
    "alias crypto-crc32c crc32c_generic\n"
    "alias pci:v*d*sv*sd*bc01sc06i01* ahci\n"
    "alias fs-ext4 ext4\n";

constexpr std::string_view kBuiltinModinfo =
    "zbud.alias=zpool-zbud\0zbud.license=GPL\0debugfs.alias=fs-debugfs\0dh_generic.alias=crypto-dh\0"sv;

// Walks every module of the fixed graph with the soft dependencies of `index`.
void check_soft_walk(const SoftDepIndex& index) {
  auto graph = ModuleGraph::parse(std::string(kModuleDir), kModulesDep, std::nullopt);
  require(graph.has_value(), "the fixed modules.dep does not parse");
  std::ostringstream warnings;
  SoftDepResolver resolver(*graph, index, warnings);
  std::vector<std::string> requests;
  for (const auto& [path, deps] : graph->deps()) requests.push_back(path);
  std::sort(requests.begin(), requests.end());
  auto ordered = walk_requests(*graph, requests, &resolver);
  require(ordered.has_value(), "a walk with soft dependencies failed on a complete graph");
  require(ordered->size() == requests.size(), "a walk of every module did not place every module");
  require_well_formed_walk(*graph, *ordered, &resolver);
}

// The lines of an index text: `separator`-ended, the last one perhaps not.
std::vector<std::string_view> lines_of(std::string_view text, char separator) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = std::min(text.find(separator, pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace

void check_modules_dep(std::string_view bytes) { check_walks_of_graph(bytes); }

void check_modules_softdep(std::string_view bytes) {
  const auto index = SoftDepIndex::parse(bytes, kAliases, kBuiltinModinfo);
  // Every "softdep <module> ..." line leaves an entry for the module, found by its normalised name.
  for (const std::string_view line : lines_of(bytes, '\n')) {
    const auto words = split_white_space(line.substr(0, line.find('#')));
    if (words.size() >= 3 && words[0] == "softdep") {
      require(index.find(normalize_module_name(words[1])) != nullptr, "a softdep line's module has no entry");
    }
  }
  check_soft_walk(index);
}

void check_modules_alias(std::string_view bytes) {
  const auto index = SoftDepIndex::parse(kSoftdep, bytes, kBuiltinModinfo);
  size_t checked = 0;
  for (const std::string_view line : lines_of(bytes, '\n')) {
    const auto words = split_white_space(line.substr(0, line.find('#')));
    if (words.size() != 3 || words[0] != "alias") continue;
    if (++checked > 64) break;
    const auto providers = index.providers(words[1]);
    for (const std::string& module : providers) {
      require(std::count(providers.begin(), providers.end(), module) == 1, "an alias lists a provider twice");
    }
    // A pattern need not match its own text; a plain alias is always its module's.
    if (words[1].find_first_of("*?[") != std::string_view::npos) continue;
    require(std::find(providers.begin(), providers.end(), normalize_module_name(words[2])) != providers.end(),
            "a plain alias of modules.alias does not lead to its module");
  }
  check_soft_walk(index);
}

void check_modules_builtin_modinfo(std::string_view bytes) {
  const auto index = SoftDepIndex::parse(kSoftdep, kAliases, bytes);
  for (const std::string_view record : lines_of(bytes, '\0')) {
    const size_t dot = record.find('.');
    if (dot == std::string_view::npos || !record.substr(dot + 1).starts_with("alias=")) continue;
    require(index.is_builtin_alias(record.substr(dot + 7)), "an alias of a built-in module is not known as one");
  }
  check_soft_walk(index);
}

}  // namespace tovrel::testing
