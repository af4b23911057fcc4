#pragma once
// What the init does when the boot fails: start the rescue shell, or, when the owner has turned
// the shell off, reboot, power off or stay up. The image's configuration can turn the shell off
// for good ("rescue-shell = no", kept as /etc/initramfs/rescue-shell); the kernel command line
// can turn it off too (rd.shell=0), but not back on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/image_layout.h"

namespace tovrel::init {

// What happens on failure when there is no shell: rd.emergency=.
enum class Emergency { Halt, Reboot, Poweroff };

struct FailurePolicy {
  bool shell = true;
  std::string shell_off_reason;  // why not, when shell is false: "rd.shell=0 on the kernel command line"
  int panic_seconds = 0;         // panic=N with N > 0: reboot N seconds after a failure, instead of any shell
  Emergency emergency = Emergency::Halt;
  std::vector<std::string> warnings;  // parameters that were ignored, and why
};

// The policy of a kernel command line, for an image whose configuration allows the shell
// (`image_allows_shell`, false for "no" in /etc/initramfs/rescue-shell) or not. A later
// parameter overrides an earlier one.
FailurePolicy parse_failure_policy(std::string_view cmdline, bool image_allows_shell);

// Whether the image's configuration allows the rescue shell, from reading kRescueShellPath: its
// first line, or nothing and the errno of the failed read. No such file (ENOENT) allows it, and
// so does "yes"; "no", any other text and a file that cannot be read turn it off, so that a damaged
// image fails closed.
bool image_allows_shell(const std::optional<std::string>& first_line, int read_errno);

// "halt", "reboot" or "poweroff".
std::string_view emergency_text(Emergency emergency);

}  // namespace tovrel::init
