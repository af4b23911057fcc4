/*
 * Turns the kernel command line into the init's settings in one pass from left to right. Each
 * recognised parameter writes its field directly, which is what makes a later one win, and values
 * that cannot be used leave the field alone and add a warning. Parameters not listed here pass
 * without a word.
 */
#include "init/boot_options.h"

#include <charconv>

#include "formats/text.h"

namespace tovrel::init {
namespace {

std::optional<int> parse_seconds(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "10s"; it also accepts a minus sign, hence the test for negative values.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RootSpec> parse_root_spec(std::string_view text) { return parse_device_name(text); }

BootOptions parse_boot_options(std::string_view cmdline) {
  BootOptions options;
  for (const auto& [name, value] : split_kernel_cmdline(cmdline)) {
    const std::string shown = value ? name + "=" + *value : name;
    if (name == "root" && value) {
      options.root = parse_root_spec(*value);
    } else if (name == "rootfstype" && value) {
      // A second rootfstype= replaces the list instead of adding to it: "ext4,btrfs" followed by
      // "xfs" leaves only "xfs".
      options.fs_types.clear();
      for (const auto type : split_at(*value, ",")) options.fs_types.emplace_back(type);
    } else if (name == "rootflags" && value) {
      options.root_flags = *value;
    } else if (name == "ro" && !value) {
      options.read_only = true;
    } else if (name == "rw" && !value) {
      options.read_only = false;
    } else if (name == "init" && value) {
      if (value->empty()) {
        options.warnings.push_back("ignoring " + shown + ": no program named");
      } else {
        options.init = *value;
      }
    } else if (name == "rd.break") {
      if (!value || *value == "pre-mount") {
        options.rd_break = true;
      } else {
        options.warnings.push_back("ignoring " + shown + ": the init breaks only before the mount (rd.break)");
      }
    } else if (name == "rootwait" && !value) {
      options.root_wait_forever = true;
    } else if ((name == "rootdelay" || name == "rootwait") && value) {
      if (const auto seconds = parse_seconds(*value)) {
        options.root_wait_seconds = *seconds;
        // Only rootwait=N takes back an earlier bare rootwait; after "rootwait rootdelay=5" the
        // endless wait still stands.
        if (name == "rootwait") options.root_wait_forever = false;
      } else {
        options.warnings.push_back("ignoring " + shown + ": not a whole number of seconds");
      }
    }
  }
  return options;
}

}  // namespace tovrel::init
