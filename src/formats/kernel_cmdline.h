#pragma once
// The kernel command line's words, as the kernel splits them: the init reads its options from
// them, and module options given there (module.param=value) are read by both programs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::init {

struct KernelParam {
  std::string name;
  std::optional<std::string> value;  // absent without '='
};

// Splits a command line as the kernel does: white space separates parameters, double quotes
// group (and are dropped), the first '=' splits name from value, and "--" ends the kernel's
// parameters (what follows belongs to init).
std::vector<KernelParam> split_kernel_cmdline(std::string_view text);

}  // namespace tovrel::init
