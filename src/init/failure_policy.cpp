/*
 * Turns the kernel command line into what the init does when the boot fails. parse_failure_policy
 * walks the parameters once, and a value it cannot use leaves the earlier setting in place and
 * adds a warning. Only after the loop is rd.shell weighed against the image's own setting, a flag
 * that image_allows_shell works out from the file's first line or the read error.
 */
#include "init/failure_policy.h"

#include <cerrno>
#include <charconv>
#include <optional>

#include "init/boot_options.h"

namespace tovrel::init {
namespace {

// Read in both directions, text to value when parsing and value to text for messages, so a new
// action needs its entry here.
constexpr std::pair<std::string_view, Emergency> kEmergencies[] = {
    {"halt", Emergency::Halt},
    {"reboot", Emergency::Reboot},
    {"poweroff", Emergency::Poweroff},
};

}  // namespace

std::string_view emergency_text(Emergency emergency) {
  for (const auto& [text, value] : kEmergencies) {
    if (value == emergency) return text;
  }
  return "halt";
}

FailurePolicy parse_failure_policy(std::string_view cmdline, bool image_allows_shell) {
  FailurePolicy policy;
  // Unset differs from false: the warning about an image that forbids the shell is only for a
  // command line whose last valid rd.shell turns it on. "rd.shell=1 rd.shell=0" ends as false and
  // gives none.
  std::optional<bool> shell_on_cmdline;
  std::string shell_shown;
  for (const auto& [name, value] : split_kernel_cmdline(cmdline)) {
    const std::string shown = value ? name + "=" + *value : name;
    if (name == "rd.shell") {
      if (!value || *value == "1" || *value == "yes") {
        shell_on_cmdline = true;
        shell_shown = shown;
      } else if (*value == "0" || *value == "no") {
        shell_on_cmdline = false;
      } else {
        policy.warnings.push_back("ignoring " + shown + ": not 0 or 1");
      }
    } else if (name == "panic" && value) {
      // As the kernel reads it: a whole number of seconds; only a positive one concerns the init.
      int seconds = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
      // from_chars stops at the first character it cannot use, so "10s" parses as 10 and is caught
      // by the end check alone.
      if (ec != std::errc() || end != value->data() + value->size()) {
        policy.warnings.push_back("ignoring " + shown + ": not a whole number of seconds");
      } else {
        // A later panic=0 or panic=-1 cancels an earlier panic=30.
        policy.panic_seconds = seconds > 0 ? seconds : 0;
      }
    } else if (name == "rd.emergency" && value) {
      bool known = false;
      for (const auto& [text, emergency] : kEmergencies) {
        if (*value == text) {
          policy.emergency = emergency;
          known = true;
        }
      }
      if (!known) policy.warnings.push_back("ignoring " + shown + ": not reboot, poweroff or halt");
    }
  }
  if (!image_allows_shell) {
    policy.shell = false;
    policy.shell_off_reason = "rescue-shell = no in the image's configuration";
    if (shell_on_cmdline == true) {
      policy.warnings.push_back("ignoring " + shell_shown + ": the image's configuration turns the rescue shell off");
    }
  } else if (shell_on_cmdline == false) {
    policy.shell = false;
    policy.shell_off_reason = "rd.shell=0 on the kernel command line";
  }
  return policy;
}

bool image_allows_shell(const std::optional<std::string>& first_line, int read_errno) {
  if (!first_line) return read_errno == ENOENT;
  return *first_line == "yes";
}

}  // namespace tovrel::init
