/*
 * Turns the soft dependencies declared in a kernel's index files into module paths to load before
 * and after a given module. Parsing fills three tables: soft dependencies by normalized module
 * name, aliases split into exact ones and patterns, and the aliases of built-in modules. The
 * resolver then tries each declared name against the module graph, the alias tables and the
 * built-in aliases, in that order, and caches the outcome for each module path. A name that leads
 * nowhere costs a warning, not a failure.
 */
#include "modules/soft_deps.h"

#include <fnmatch.h>

#include <algorithm>

#include "modules/module_name.h"
#include "formats/text.h"

namespace tovrel {
namespace {

// Aliases compare with '-' and '_' as one, except inside a bracket expression of a pattern.
std::string normalize_alias(std::string_view alias) {
  std::string out(alias);
  bool in_brackets = false;
  for (char& c : out) {
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    // Inside brackets '-' spans a range: "usb-[0-9]*" becomes "usb_[0-9]*", since "[0_9]" would
    // match just three characters.
    if (c == '-' && !in_brackets) c = '_';
  }
  return out;
}

bool is_pattern(std::string_view alias) { return alias.find_first_of("*?[") != std::string_view::npos; }

template <class F>
void for_each_line(std::string_view text, char separator, F&& f) {
  for (size_t pos = 0; pos < text.size();) {
    // Without a further separator, find gives npos and min turns it into the end of the text, so
    // the last piece needs no terminator. Empty pieces are passed on too.
    const size_t end = std::min(text.find(separator, pos), text.size());
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

Result<std::optional<SoftDepIndex>> SoftDepIndex::load(const HostRoot& host, const std::filesystem::path& module_dir) {
  const auto softdep_path = module_dir / "modules.softdep";
  // A missing modules.softdep yields an empty optional rather than an error; the other two files,
  // when missing, count as empty text.
  if (!host.is_regular_file(softdep_path)) return std::optional<SoftDepIndex>();
  const auto read_optional = [&](const std::filesystem::path& path) -> Result<std::string> {
    if (!host.is_regular_file(path)) return std::string();
    auto text = host.read_file(path);
    if (!text) return fail(std::move(text.error()).context("failed to read " + shown(path)));
    return text;
  };
  auto softdep = read_optional(softdep_path);
  if (!softdep) return fail(std::move(softdep.error()));
  auto aliases = read_optional(module_dir / "modules.alias");
  if (!aliases) return fail(std::move(aliases.error()));
  auto modinfo = read_optional(module_dir / "modules.builtin.modinfo");
  if (!modinfo) return fail(std::move(modinfo.error()));
  return std::optional<SoftDepIndex>(parse(*softdep, *aliases, *modinfo));
}

SoftDepIndex SoftDepIndex::parse(std::string_view softdep, std::string_view aliases, std::string_view builtin_modinfo) {
  SoftDepIndex index;
  for_each_line(softdep, '\n', [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    const auto words = split_white_space(line);
    if (words.size() < 3 || words[0] != "softdep") return;
    // Several lines for one module add to the same entry. "softdep a pre: b c post: d" gives pre
    // {b, c} and post {d}.
    SoftDep& dep = index.softdeps_[normalize_module_name(words[1])];
    // Names before any "pre:" or "post:" belong to neither list and are not loaded.
    std::vector<std::string>* list = nullptr;
    for (size_t i = 2; i < words.size(); ++i) {
      if (words[i] == "pre:") {
        list = &dep.pre;
      } else if (words[i] == "post:") {
        list = &dep.post;
      } else if (list) {
        list->emplace_back(words[i]);
      }
    }
  });
  for_each_line(aliases, '\n', [&](std::string_view line) {
    const auto words = split_white_space(line.substr(0, line.find('#')));
    if (words.size() != 3 || words[0] != "alias") return;
    // The position in alias_modules_ doubles as the line's rank, which lets providers() restore
    // file order across the exact and pattern tables.
    const size_t module = index.alias_modules_.size();
    index.alias_modules_.push_back(normalize_module_name(words[2]));
    std::string alias = normalize_alias(words[1]);
    if (is_pattern(alias)) {
      index.pattern_aliases_.emplace_back(std::move(alias), module);
    } else {
      index.exact_aliases_[std::move(alias)].push_back(module);
    }
  });
  // modules.builtin.modinfo: NUL-separated "module.key=value" records.
  for_each_line(builtin_modinfo, '\0', [&](std::string_view record) {
    const size_t dot = record.find('.');
    if (dot == std::string_view::npos || !record.substr(dot + 1).starts_with("alias=")) return;
    // In "foo.alias=net-pf-10" the dot is at 3 and "alias=" takes six characters, so the value
    // starts at 3 + 7 = 10 and is stored as "net_pf_10".
    index.builtin_aliases_.insert(normalize_alias(record.substr(dot + 7)));
  });
  return index;
}

// Expects a normalized name, as the keys are: "dm-mod" would miss the entry "dm_mod".
const SoftDep* SoftDepIndex::find(std::string_view module_name) const {
  const auto it = softdeps_.find(std::string(module_name));
  return it == softdeps_.end() ? nullptr : &it->second;
}

std::vector<std::string> SoftDepIndex::providers(std::string_view alias) const {
  const std::string wanted = normalize_alias(alias);
  std::vector<size_t> lines;
  if (const auto it = exact_aliases_.find(wanted); it != exact_aliases_.end()) lines = it->second;
  for (const auto& [pattern, module] : pattern_aliases_) {
    if (::fnmatch(pattern.c_str(), wanted.c_str(), 0) == 0) lines.push_back(module);
  }
  // Exact hits were collected ahead of pattern hits; with an exact hit at 7 and a pattern hit at
  // 3, sorting puts the module of 3 first. A module matched by several lines is listed once, at
  // its earliest.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> modules;
  for (const size_t line : lines) {
    if (std::find(modules.begin(), modules.end(), alias_modules_[line]) == modules.end()) {
      modules.push_back(alias_modules_[line]);
    }
  }
  return modules;
}

bool SoftDepIndex::is_builtin_alias(std::string_view alias) const {
  return builtin_aliases_.contains(normalize_alias(alias));
}

const SoftDepResolver::Resolved& SoftDepResolver::resolved(const std::string& path) {
  if (const auto it = cache_.find(path); it != cache_.end()) return it->second;
  Resolved out;
  const std::string module = normalize_module_name(path);
  if (const SoftDep* dep = index_.find(module)) {
    for (const auto& name : dep->pre) resolve_into(name, module, out.before);
    for (const auto& name : dep->post) resolve_into(name, module, out.after);
  }
  return cache_.emplace(path, std::move(out)).first->second;
}

// A name is a module of the graph, else an alias of modules.alias naming modules of the graph, else
// a built-in module or alias; anything else is missing.
void SoftDepResolver::resolve_into(std::string_view name, std::string_view module, std::vector<std::string>& paths) {
  // True means the name is settled, not that a path was added: a built-in module adds nothing, and
  // an ambiguous one has already been warned about, so the caller must not warn again.
  const auto add_module = [&](const std::string& module_name) -> bool {
    const auto it = graph_.by_name().find(module_name);
    if (it == graph_.by_name().end()) return graph_.builtin_names().contains(module_name);
    if (it->second.size() > 1) {
      // With more than one path for the name this request fails, and its message, which lists the
      // paths, becomes the reason in the warning.
      auto ambiguous = graph_.resolve_request(module_name);
      warn(name, module, ambiguous ? "ambiguous" : ambiguous.error().message());
      return true;
    }
    if (std::find(paths.begin(), paths.end(), it->second.front()) == paths.end()) paths.push_back(it->second.front());
    return true;
  };

  if (add_module(normalize_module_name(name))) return;
  const auto providers = index_.providers(name);
  bool found = false;
  // The call stands left of the || so that it runs for each provider; the other way round, the
  // first success would keep the remaining providers out of the list.
  for (const auto& provider : providers) found = add_module(provider) || found;
  if (found || index_.is_builtin_alias(name)) return;
  warn(name, module, "not found in modules.dep or modules.alias");
}

void SoftDepResolver::warn(std::string_view name, std::string_view module, std::string_view why) {
  // Each name is warned about once, even if several modules ask for it; the message names the
  // first that did.
  if (!warned_.insert(std::string(name)).second) return;
  diagnostics_ << "warning: skipping soft dependency '" << name << "' of module '" << module << "' for kernel "
               << graph_.kernel_label() << ": " << why << '\n';
}

}  // namespace tovrel
