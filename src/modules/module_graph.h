#pragma once
// The module index of one kernel, read from modules.dep (required) and modules.builtin
// (optional) in its module directory, and the resolution of module requests against it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// The state of one dependency walk over a whole request list.
struct ModuleWalk {
  std::unordered_set<std::string> visiting;  // on the current dependency chain
  std::unordered_set<std::string> visited;   // finished, already in `ordered`
  std::vector<std::string> ordered;          // install order: every path after what it needs
};

// What a walk visits around a module besides its modules.dep dependencies: the soft dependencies.
// References stay valid for the length of the walk.
class ModuleExtras {
 public:
  virtual ~ModuleExtras() = default;
  // Module paths to visit before `path`'s own dependencies.
  virtual const std::vector<std::string>& before(const std::string& path) = 0;
  // Module paths to visit right after `path` is placed.
  virtual const std::vector<std::string>& after(const std::string& path) = 0;
};

class ModuleGraph {
 public:
  // Reads `module_dir` (a host path such as /lib/modules/6.1.0) through `host`: modules.dep must
  // exist, modules.builtin may be missing. Messages show host paths.
  static Result<ModuleGraph> load(const HostRoot& host, const std::filesystem::path& module_dir);

  // The index made from the texts of modules.dep and of modules.builtin (nothing when that file is
  // missing). `module_dir` is only kept for messages.
  static Result<ModuleGraph> parse(std::filesystem::path module_dir, std::string_view modules_dep,
                                   std::optional<std::string_view> modules_builtin);

  // A module path (a key of modules.dep) to install, nothing when the module is built into the
  // kernel, or an error without a cause that says why the request resolves to neither.
  Result<std::optional<std::string>> resolve_request(std::string_view request) const;

  // Appends `path` and everything it needs to `walk.ordered`, dependencies first; a cycle is cut
  // where it closes. Fails for a path without a modules.dep line of its own. With `extras`, each
  // module's `before` paths are visited ahead of its dependencies and its `after` paths right after it.
  Result<void> visit(const std::string& path, ModuleWalk& walk, ModuleExtras* extras = nullptr) const;

  const std::filesystem::path& module_dir() const { return module_dir_; }
  // The kernel version as warnings name it: the last component of the module directory, or "?".
  std::string kernel_label() const;
  const std::unordered_map<std::string, std::vector<std::string>>& deps() const { return deps_; }
  const std::unordered_map<std::string, std::vector<std::string>>& by_name() const { return by_name_; }
  const std::unordered_set<std::string>& builtin_names() const { return builtin_names_; }
  const std::unordered_set<std::string>& builtin_paths() const { return builtin_paths_; }

 private:
  std::filesystem::path module_dir_;
  std::unordered_map<std::string, std::vector<std::string>> deps_;
  std::unordered_map<std::string, std::vector<std::string>> by_name_;
  std::unordered_set<std::string> builtin_names_;
  std::unordered_set<std::string> builtin_paths_;
};

// Resolves every request and walks them all, with one walk state, into one install order.
// Built-in modules are skipped; the first failing request or dependency ends the walk.
Result<std::vector<std::string>> walk_requests(const ModuleGraph& graph, const std::vector<std::string>& requests,
                                               ModuleExtras* extras = nullptr);

}  // namespace tovrel
