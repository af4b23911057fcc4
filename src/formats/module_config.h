#pragma once
// Parameters and blacklists for the modules the init loads. They come from the kernel command
// line ("<module>.<param>=<value>", "modprobe.blacklist=a,b") and from the image's modprobe.d
// files ("options <module> <params>", "blacklist <module>"). Module and parameter names are
// kept with '-' written as '_', as the kernel and modprobe compare them.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/kernel_cmdline.h"

namespace tovrel::init {

struct ModuleConfig {
  std::map<std::string, std::vector<KernelParam>> options;  // by module name, in the order given
  std::set<std::string> blacklist;
  std::vector<std::string> load;  // rd.modules-load=: to load at boot whatever the hardware, in order
};

// The module parameters of a kernel command line: every parameter whose name has a '.', the
// module's name before the first one. modprobe.blacklist= names modules not to load; the other
// "modprobe." parameters are not for modules. rd.modules-load= (or rd.modules_load=, as
// systemd-modules-load reads it) names modules to load, separated by commas, and may be given
// more than once; the other "rd." parameters are the init's own.
ModuleConfig module_config_from_cmdline(std::string_view cmdline);

// A modprobe.d file. "options" and "blacklist" lines are kept; other keywords are modprobe's
// business elsewhere. '#' opens a comment line, a '\' at the end of a line joins the next one.
// A line whose module name ends in '\' is skipped: no module has such a name, and it could not
// be written back.
ModuleConfig parse_modprobe_conf(std::string_view text);

// Adds `later`'s options and blacklist to `config`, after what is there.
void merge_module_config(ModuleConfig& config, const ModuleConfig& later);

// The parameters handed to the kernel when `module` loads: those of `files`, with the command
// line's value for any parameter that both name, and the command line's own after them.
std::string module_parameters(const ModuleConfig& cmdline, const ModuleConfig& files, std::string_view module);

// `config` as modprobe.d lines: "options <module> <params>" then "blacklist <module>", each
// module in name order, which parse_modprobe_conf reads back as they were: a value with white
// space, or one that would end a line in '\' (joining the next line to it), is quoted, and a
// parameter that reads back only at the end of a line (one whose quote stays open) ends one.
std::string format_modprobe_conf(const ModuleConfig& config);

}  // namespace tovrel::init
