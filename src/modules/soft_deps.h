#pragma once
// Soft dependencies, as depmod records them in modules.softdep from the modules' own information:
//   softdep ext4 pre: crypto-crc32c
//   softdep ipmi_msghandler post: ipmi_devintf
// The names after "pre:" and "post:" are module names or aliases; aliases resolve through
// modules.alias (exact names and shell-style patterns) to every module that provides them, and
// through the aliases of built-in modules in modules.builtin.modinfo to "built in".

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "modules/module_graph.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

struct SoftDep {
  std::vector<std::string> pre;   // loaded before the module
  std::vector<std::string> post;  // loaded after it
};

class SoftDepIndex {
 public:
  // Reads modules.softdep, modules.alias and modules.builtin.modinfo of `module_dir` (a host path).
  // Nothing when modules.softdep does not exist; the other two files are optional.
  static Result<std::optional<SoftDepIndex>> load(const HostRoot& host, const std::filesystem::path& module_dir);

  // Parses the texts of the three files; malformed lines are skipped, as the module loader does.
  static SoftDepIndex parse(std::string_view softdep, std::string_view aliases, std::string_view builtin_modinfo);

  // The soft dependencies of a module by its normalised name, or nothing.
  const SoftDep* find(std::string_view module_name) const;

  // The module names that provide `alias`, in the order of modules.alias, each once.
  std::vector<std::string> providers(std::string_view alias) const;

  // Whether a built-in module carries `alias`.
  bool is_builtin_alias(std::string_view alias) const;

 private:
  std::unordered_map<std::string, SoftDep> softdeps_;
  std::unordered_map<std::string, std::vector<size_t>> exact_aliases_;  // alias -> indexes into alias_modules_
  std::vector<std::pair<std::string, size_t>> pattern_aliases_;        // glob -> index into alias_modules_
  std::vector<std::string> alias_modules_;                              // module of each modules.alias line
  std::unordered_set<std::string> builtin_aliases_;
};

// Feeds a dependency walk with the soft dependencies of each module, resolved to module paths of
// the graph. They are optional: one that is built in is skipped silently, one that the kernel lacks
// (or that names two files) is skipped with one warning line on `diagnostics`.
class SoftDepResolver : public ModuleExtras {
 public:
  SoftDepResolver(const ModuleGraph& graph, const SoftDepIndex& index, std::ostream& diagnostics)
      : graph_(graph), index_(index), diagnostics_(diagnostics) {}

  const std::vector<std::string>& before(const std::string& path) override { return resolved(path).before; }
  const std::vector<std::string>& after(const std::string& path) override { return resolved(path).after; }

 private:
  struct Resolved {
    std::vector<std::string> before, after;
  };
  const Resolved& resolved(const std::string& path);
  void resolve_into(std::string_view name, std::string_view module, std::vector<std::string>& paths);
  void warn(std::string_view name, std::string_view module, std::string_view why);

  const ModuleGraph& graph_;
  const SoftDepIndex& index_;
  std::ostream& diagnostics_;
  std::unordered_map<std::string, Resolved> cache_;
  std::unordered_set<std::string> warned_;
};

}  // namespace tovrel
