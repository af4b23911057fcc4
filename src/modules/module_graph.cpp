#include "modules/module_graph.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "modules/module_name.h"
#include "support/files.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModulesDep = "modules.dep";
constexpr std::string_view kModulesBuiltin = "modules.builtin";

// Reads one index file whole. Opening and reading fail with different messages: the first names
// the host path, the second only the file.
Result<std::string> read_index_file(const HostRoot& host, const fs::path& host_path, std::string_view file_name) {
  const int fd = ::open(host.resolve(host_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os("failed to open " + shown(host_path), errno);
  auto data = read_to_end(fd);
  ::close(fd);
  if (!data) return fail(std::move(data.error()).context("failed to read " + std::string(file_name)));
  return data;
}

// Calls `take(line)` for each line of `text`, trimmed of white space, blank lines skipped. A line
// ends at a line feed; the last may lack one. A line that is not UTF-8 fails as a read error of
// `file_name`; so does whatever `take` returns.
template <class Take>
Result<void> for_each_line(std::string_view text, std::string_view file_name, Take take) {
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t feed = text.find('\n', pos);
    const size_t end = feed == std::string_view::npos ? text.size() : feed;
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!is_valid_utf8(raw)) {
      return fail(Error("line " + std::to_string(number) + " is not valid UTF-8")
                      .context("failed to read " + std::string(file_name)));
    }
    // A carriage return before the line feed is white space, so trimming drops it.
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;
    if (auto r = take(line); !r) return r;
  }
  return {};
}

std::string_view strip_leading_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return text;
}

}  // namespace

Result<ModuleGraph> ModuleGraph::load(const HostRoot& host, const fs::path& module_dir) {
  auto dep = read_index_file(host, module_dir / kModulesDep, kModulesDep);
  if (!dep) return fail(std::move(dep.error()));
  const fs::path builtin_path = module_dir / kModulesBuiltin;
  std::optional<std::string> builtin;
  if (host.is_regular_file(builtin_path)) {
    auto text = read_index_file(host, builtin_path, kModulesBuiltin);
    if (!text) return fail(std::move(text.error()));
    builtin = std::move(*text);
  }
  return parse(module_dir, *dep, builtin ? std::optional<std::string_view>(*builtin) : std::nullopt);
}

Result<ModuleGraph> ModuleGraph::parse(fs::path module_dir, std::string_view modules_dep,
                                       std::optional<std::string_view> modules_builtin) {
  ModuleGraph graph;
  graph.module_dir_ = std::move(module_dir);

  // "<path>: <dep> <dep> ...": only the first colon splits, so a later one stays inside a dependency.
  auto dep_line = [&](std::string_view line) -> Result<void> {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("invalid modules.dep line: " + std::string(line));
    std::string path(trim_white_space(line.substr(0, colon)));
    std::vector<std::string> deps;
    for (std::string_view dep : split_white_space(line.substr(colon + 1))) deps.emplace_back(dep);
    graph.by_name_[normalize_module_name(path)].push_back(path);
    graph.deps_.insert_or_assign(std::move(path), std::move(deps));
    return {};
  };
  if (auto r = for_each_line(modules_dep, kModulesDep, dep_line); !r) return fail(std::move(r.error()));

  if (modules_builtin) {
    auto builtin_line = [&](std::string_view line) -> Result<void> {
      const std::string_view path = strip_leading_slashes(line);
      if (path.empty()) return {};
      graph.builtin_names_.insert(normalize_module_name(path));
      graph.builtin_paths_.emplace(path);
      return {};
    };
    if (auto r = for_each_line(*modules_builtin, kModulesBuiltin, builtin_line); !r) {
      return fail(std::move(r.error()));
    }
  }
  return graph;
}

Result<std::optional<std::string>> ModuleGraph::resolve_request(std::string_view request) const {
  const std::string_view r = trim_white_space(request);
  if (r.empty()) return fail("empty module request");

  if (r.find('/') == std::string_view::npos) {
    const std::string name = normalize_module_name(r);
    if (auto it = by_name_.find(name); it != by_name_.end()) {
      const std::vector<std::string>& paths = it->second;
      if (paths.size() == 1) return paths.front();
      std::string listed;
      for (const std::string& path : paths) listed += (listed.empty() ? "" : ", ") + path;
      return fail("module '" + std::string(r) + "' is ambiguous, use a path: " + listed);
    }
    if (builtin_names_.contains(name)) return std::nullopt;
    return fail("module '" + std::string(r) + "' not found in " + shown(module_dir_ / kModulesDep));
  }

  // Paths match modules.dep keys exactly, suffix and all; only the built-in look-ups forgive
  // leading slashes and a doubled "kernel/".
  std::string path(r);
  if (deps_.contains(path)) return path;
  if (std::string under_kernel = "kernel/" + path; deps_.contains(under_kernel)) return under_kernel;
  std::string_view rel = strip_leading_slashes(r);
  if (builtin_paths_.contains(std::string(rel))) return std::nullopt;
  while (rel.starts_with("kernel/")) rel.remove_prefix(7);
  if (builtin_paths_.contains("kernel/" + std::string(rel))) return std::nullopt;
  return fail("module path not found in modules.dep: " + path);
}

// The recursive walk, unrolled onto an explicit stack so that a long dependency chain cannot
// exhaust the call stack. Each frame is one module whose dependencies are being visited.
std::string ModuleGraph::kernel_label() const {
  const auto last = final_component(module_dir_);
  return last ? lossy_utf8(*last) : "?";
}

Result<void> ModuleGraph::visit(const std::string& path, ModuleWalk& walk, ModuleExtras* extras) const {
  static const std::vector<std::string> kNone;
  // A module's frame walks its `before` paths, then its dependencies, and then places the module.
  // A frame without a module walks the `after` paths of the module placed just before it.
  struct Frame {
    const std::string* path;  // the deps_ key, stable while the graph lives; null for `after` paths
    const std::vector<std::string>* lists[2];
    size_t list;
    size_t next;
  };
  std::vector<Frame> stack;

  // Begins the visit of `p`; pushes a frame unless it is finished already or closes a cycle.
  auto enter = [&](const std::string& p) -> Result<void> {
    if (walk.visited.contains(p)) return {};
    if (!walk.visiting.insert(p).second) return {};
    const auto it = deps_.find(p);
    if (it == deps_.end()) return fail("module '" + p + "' missing from modules.dep index");
    stack.push_back({&it->first, {extras ? &extras->before(it->first) : &kNone, &it->second}, 0, 0});
    return {};
  };

  if (auto r = enter(path); !r) return r;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.lists[top.list]->size()) {
      const std::string& next = (*top.lists[top.list])[top.next++];
      if (auto r = enter(next); !r) return r;
      continue;
    }
    if (top.list == 0 && top.path) {
      top.list = 1;
      top.next = 0;
      continue;
    }
    const std::string* done = top.path;
    stack.pop_back();
    if (!done) continue;
    walk.visiting.erase(*done);
    walk.visited.insert(*done);
    walk.ordered.push_back(*done);
    if (extras) {
      if (const auto& after = extras->after(*done); !after.empty()) stack.push_back({nullptr, {&after, &kNone}, 0, 0});
    }
  }
  return {};
}

Result<std::vector<std::string>> walk_requests(const ModuleGraph& graph, const std::vector<std::string>& requests,
                                               ModuleExtras* extras) {
  ModuleWalk walk;
  for (const std::string& request : requests) {
    auto resolved = graph.resolve_request(request);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!*resolved) continue;
    if (auto r = graph.visit(**resolved, walk, extras); !r) return fail(std::move(r.error()));
  }
  return std::move(walk.ordered);
}

}  // namespace tovrel
