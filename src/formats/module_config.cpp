#include "formats/module_config.h"

#include <algorithm>
#include <optional>

#include "formats/text.h"

namespace tovrel::init {
namespace {

std::string underscored(std::string_view name) {
  std::string result(name);
  std::replace(result.begin(), result.end(), '-', '_');
  return result;
}

void add_option(ModuleConfig& config, std::string_view module, const KernelParam& param) {
  if (module.empty() || param.name.empty()) return;
  config.options[underscored(module)].push_back({underscored(param.name), param.value});
}

bool same_param(const KernelParam& a, const KernelParam& b) { return a.name == b.name && a.value == b.value; }

// How `param` is written so that it reads back as it is. A word is read (split_kernel_cmdline)
// as [opening quote] name [= [quote] value] [closing quote]: the quotes are dropped, and each
// quote, kept or dropped, toggles whether white space ends the word. Every parameter that was read
// was written in one of these eight forms, and its own reads back (followed by another word, as
// long as it closed its quotes; at the end of a line in any case); the plain forms come first, then
// name="value", then the rest. One that would end the line in '\' comes last, since a modprobe.d
// line ending so joins the next one. Nothing when no form reads back.
std::optional<std::string> param_word(const KernelParam& param, bool ends_line) {
  struct Form {
    bool opening, value_quote, closing;
  };
  static constexpr Form kForms[] = {{false, false, false}, {false, true, true},  {true, false, true},
                                    {false, true, false},  {true, true, true},   {true, true, false},
                                    {true, false, false},  {false, false, true}};
  std::optional<std::string> ending_in_backslash;
  for (const auto& form : kForms) {
    if (!param.value && form.value_quote) continue;
    std::string word = form.opening ? "\"" : "";
    word += param.name;
    if (param.value) word += "=" + std::string(form.value_quote ? "\"" : "") + *param.value;
    if (form.closing) word += '"';
    const auto back = split_kernel_cmdline(ends_line ? word : word + " x");
    if (back.size() != (ends_line ? 1u : 2u) || !same_param(back[0], param)) continue;
    if (!ends_line || !word.ends_with('\\')) return word;
    // The line gets a space after it: the word must have closed its quotes.
    if (!ending_in_backslash && split_kernel_cmdline(word + " x").size() == 2) ending_in_backslash = word;
  }
  return ending_in_backslash;
}

// The parameters as lines of words: a parameter that reads back only at the end of a line ends
// one. Parameters that cannot be written at all are left out.
std::vector<std::string> param_lines(const std::vector<KernelParam>& params) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < params.size(); ++i) {
    const bool last = i + 1 == params.size();
    auto word = param_word(params[i], last);
    bool ends = last;
    if (!word && !last && (word = param_word(params[i], true))) ends = true;
    if (word) line += (line.empty() ? "" : " ") + *word;
    if (ends && !line.empty()) {
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  return lines;
}

void append_params(std::string& out, const std::vector<KernelParam>& params) {
  for (const auto& line : param_lines(params)) {
    out += out.empty() ? "" : " ";
    out += line;
  }
}

// A module name that a modprobe.d line reads back as it is: one word, not ending in '\'.
bool writable_name(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n") == std::string_view::npos && !name.ends_with('\\');
}

}  // namespace

ModuleConfig module_config_from_cmdline(std::string_view cmdline) {
  ModuleConfig config;
  for (const auto& param : split_kernel_cmdline(cmdline)) {
    const size_t dot = param.name.find('.');
    if (dot == std::string::npos) continue;
    const std::string module = underscored(std::string_view(param.name).substr(0, dot));
    const std::string name = underscored(std::string_view(param.name).substr(dot + 1));
    if (module == "modprobe") {
      if (name != "blacklist" || !param.value) continue;
      for (const auto entry : split_at(*param.value, ",")) config.blacklist.insert(underscored(entry));
      continue;
    }
    if (module == "rd") {
      if (name != "modules_load" || !param.value) continue;
      for (const auto entry : split_at(*param.value, ",")) config.load.push_back(underscored(entry));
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
      line.append(piece.substr(0, piece.size() - 1));
      line += ' ';
      if (!text.empty()) continue;
    } else {
      line.append(piece);
    }
    const auto words = split_at(line, " \t\r");
    if (!words.empty() && !words[0].starts_with('#')) {
      if (words.size() >= 2 && !writable_name(words[1])) {
        // No module is named so: what could never be written back is not read either.
      } else if (words[0] == "blacklist" && words.size() >= 2) {
        config.blacklist.insert(underscored(words[1]));
      } else if (words[0] == "options" && words.size() >= 2) {
        // The parameters are read as the kernel reads its own: quotes may group white space.
        const size_t after = static_cast<size_t>(words[1].data() - line.data()) + words[1].size();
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
    target.insert(target.end(), params.begin(), params.end());
  }
  config.blacklist.insert(later.blacklist.begin(), later.blacklist.end());
}

std::string module_parameters(const ModuleConfig& cmdline, const ModuleConfig& files, std::string_view module) {
  const std::string name = underscored(module);
  static const std::vector<KernelParam> kNone;
  const auto find = [&](const ModuleConfig& config) -> const std::vector<KernelParam>& {
    const auto it = config.options.find(name);
    return it == config.options.end() ? kNone : it->second;
  };
  const auto& from_cmdline = find(cmdline);
  std::vector<KernelParam> kept;
  for (const auto& param : find(files)) {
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
    if (!writable_name(module)) continue;
    for (const auto& line : param_lines(params)) {
      // A word ending in '\\' that no quotes can end otherwise: a space keeps it from joining
      // the next line to this one. A line ending in a CR (inside a quote left open) gets another,
      // since reading drops one before the line feed.
      const char* end = line.ends_with('\\') ? " \n" : line.ends_with('\r') ? "\r\n" : "\n";
      out += "options " + module + " " + line + end;
    }
  }
  for (const auto& module : config.blacklist) {
    if (writable_name(module)) out += "blacklist " + module + "\n";
  }
  return out;
}

}  // namespace tovrel::init
