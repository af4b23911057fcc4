/*
 * Gathers module options and blacklists from the kernel command line and from modprobe.d-style
 * text, and writes them out again as a parameter string for one module or as configuration text.
 * Both parsers fill a ModuleConfig, merge_module_config joins two of them, and module_parameters
 * lets the command line override the files. Module and parameter names are stored with '_' for
 * '-', so lookups and comparisons work whichever spelling was used.
 */
#include "init/module_config.h"

#include <algorithm>

#include "support/text.h"

namespace tovrel::init {
namespace {

std::string underscored(std::string_view name) {
  std::string result(name);
  std::replace(result.begin(), result.end(), '-', '_');
  return result;
}

void add_option(ModuleConfig& config, std::string_view module, const KernelParam& param) {
  // Drops halves left empty by words such as ".x=1" or "x.=1".
  if (module.empty() || param.name.empty()) return;
  config.options[underscored(module)].push_back({underscored(param.name), param.value});
}

// "name", "name=value", or name="value" when the value holds white space (any that the kernel
// and split_kernel_cmdline split at, carriage return, vertical tab and form feed too); the kernel
// reads all three back as they were.
std::string format_param(const KernelParam& param) {
  // A parameter without a value stays distinct from one with an empty value, which is written as
  // "name=".
  if (!param.value) return param.name;
  const bool spaced = param.value->find_first_of(" \t\n\r\v\f") != std::string::npos;
  return param.name + "=" + (spaced ? "\"" + *param.value + "\"" : *param.value);
}

void append_params(std::string& out, const std::vector<KernelParam>& params) {
  for (const auto& param : params) {
    out += out.empty() ? "" : " ";
    out += format_param(param);
  }
}

}  // namespace

ModuleConfig module_config_from_cmdline(std::string_view cmdline) {
  ModuleConfig config;
  for (const auto& param : split_kernel_cmdline(cmdline)) {
    const size_t dot = param.name.find('.');
    // A word without a dot is not a module parameter. The first dot divides the rest:
    // "snd-foo.index=1" is stored under "snd_foo" as index=1.
    if (dot == std::string::npos) continue;
    const std::string module = underscored(std::string_view(param.name).substr(0, dot));
    const std::string name = underscored(std::string_view(param.name).substr(dot + 1));
    if (module == "modprobe") {
      // "modprobe.blacklist=a,b-c" adds "a" and "b_c"; other modprobe. words are dropped and never
      // become options of a module by that name.
      if (name != "blacklist" || !param.value) continue;
      for (const auto entry : split_at(*param.value, ",")) config.blacklist.insert(underscored(entry));
      continue;
    }
    add_option(config, module, {name, param.value});
  }
  return config;
}

ModuleConfig parse_modprobe_conf(std::string_view text) {
  ModuleConfig config;
  std::string line;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view piece = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (piece.ends_with('\\')) {
      // The backslash becomes a space, so the words on either side of the line break stay apart.
      line.append(piece.substr(0, piece.size() - 1));
      line += ' ';
      // A backslash on the last line has nothing to join, so what was gathered is parsed now and
      // not lost.
      if (!text.empty()) continue;
    } else {
      line.append(piece);
    }
    const auto words = split_at(line, " \t");
    if (!words.empty() && !words[0].starts_with('#')) {
      if (words[0] == "blacklist" && words.size() >= 2) {
        config.blacklist.insert(underscored(words[1]));
      } else if (words[0] == "options" && words.size() >= 2) {
        // The parameters are read as the kernel reads its own: quotes may group white space.
        const size_t after = static_cast<size_t>(words[1].data() - line.data()) + words[1].size();
        // words[1] points into line, so the pointer difference gives the offset where the
        // parameters begin; line must stay unchanged until this loop ends.
        for (const auto& param : split_kernel_cmdline(std::string_view(line).substr(after))) {
          add_option(config, words[1], param);
        }
      }
    }
    line.clear();
  }
  return config;
}

void merge_module_config(ModuleConfig& config, const ModuleConfig& later) {
  for (const auto& [module, params] : later.options) {
    auto& target = config.options[module];
    // Appended, not replaced: a parameter set in both appears twice, the later one last.
    target.insert(target.end(), params.begin(), params.end());
  }
  config.blacklist.insert(later.blacklist.begin(), later.blacklist.end());
}

std::string module_parameters(const ModuleConfig& cmdline, const ModuleConfig& files, std::string_view module) {
  const std::string name = underscored(module);
  // Static because find returns a reference, which must stay valid when the module has no options.
  static const std::vector<KernelParam> kNone;
  const auto find = [&](const ModuleConfig& config) -> const std::vector<KernelParam>& {
    const auto it = config.options.find(name);
    return it == config.options.end() ? kNone : it->second;
  };
  const auto& from_cmdline = find(cmdline);
  std::vector<KernelParam> kept;
  for (const auto& param : find(files)) {
    // Only a file parameter that the command line also names is dropped. Files with "debug=1
    // mode=a" and a command line with "debug=2" give "mode=a debug=2". Repeats within one source
    // are kept in order.
    const bool overridden = std::any_of(from_cmdline.begin(), from_cmdline.end(),
                                        [&](const KernelParam& p) { return p.name == param.name; });
    if (!overridden) kept.push_back(param);
  }
  std::string out;
  append_params(out, kept);
  append_params(out, from_cmdline);
  return out;
}

std::string format_modprobe_conf(const ModuleConfig& config) {
  std::string out;
  for (const auto& [module, params] : config.options) {
    if (params.empty()) continue;
    std::string joined;
    append_params(joined, params);
    out += "options " + module + " " + joined + "\n";
  }
  for (const auto& module : config.blacklist) out += "blacklist " + module + "\n";
  return out;
}

}  // namespace tovrel::init
