// The checks of what the bundled init reads: the kernel command line and the .modinfo section of
// each module file.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "init/boot_options.h"
#include "init/modinfo.h"

namespace tovrel::testing {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One parameter as a command line would carry it: quoted when it holds white space, is empty or
// would end the kernel's parameters.
std::string written(const init::KernelParam& param) {
  const std::string word = param.value ? param.name + "=" + *param.value : param.name;
  const bool plain = !word.empty() && word != "--" && std::none_of(word.begin(), word.end(), is_space);
  if (plain) return word;
  if (param.value && std::none_of(param.name.begin(), param.name.end(), is_space)) {
    return param.name + "=\"" + *param.value + "\"";
  }
  return "\"" + word + "\"";
}

bool same(const std::vector<init::KernelParam>& a, const std::vector<init::KernelParam>& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.name == y.name && x.value == y.value; });
}

}  // namespace

void check_kernel_cmdline(std::string_view bytes) {
  // Parameters without quotes of their own read back the same once written out again.
  const auto params = init::split_kernel_cmdline(bytes);
  const bool has_quote = std::any_of(params.begin(), params.end(), [](const init::KernelParam& p) {
    return p.name.find('"') != std::string::npos || (p.value && p.value->find('"') != std::string::npos);
  });
  if (!has_quote) {
    std::string line;
    for (const auto& param : params) line += written(param) + " ";
    require(same(init::split_kernel_cmdline(line), params), "written-out parameters split differently");
  }

  const auto options = init::parse_boot_options(bytes);
  if (options.root) {
    require(!options.root->text.empty(), "a root= without text");
    require(options.root->text.ends_with(options.root->value), "a root= value that its text does not end in");
  }
  for (const std::string& type : options.fs_types) {
    require(!type.empty() && type.find(',') == std::string::npos, "a rootfstype= entry is empty or holds a comma");
  }
  require(!options.init.empty(), "an empty init= program");
  require(options.root_wait_seconds >= 0, "a negative wait for the root");
}

void check_modinfo(std::string_view bytes) {
  const auto info = init::parse_modinfo(bytes);
  if (!info) return;
  for (const std::string& name : info->depends) {
    require(name.find_first_of(",-") == std::string::npos, "a depends= entry holds a comma or is not normalised");
  }
  for (const auto* list : {&info->soft_pre, &info->soft_post}) {
    for (const std::string& name : *list) {
      require(!name.empty() && name.find_first_of(" \t") == std::string::npos && name != "pre:" && name != "post:",
              "a softdep= entry is empty, holds white space or is a list marker");
    }
  }
}

}  // namespace tovrel::testing
