#include "init/failure_policy.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovrel::init {
namespace {

// What a failed boot may do: the image's configuration can turn the shell off for good, the
// command line can turn it off but not back on; panic= and rd.emergency= say what follows.
TEST(ParseFailurePolicy, Table) {
  const struct Case {
    std::string_view cmdline;
    bool image_allows_shell;
    bool shell;
    std::string reason;  // why not
    int panic;
    Emergency emergency;
    std::vector<std::string> warnings;
  } cases[] = {
      {"root=/dev/vda", true, true, "", 0, Emergency::Halt, {}},
      {"root=/dev/vda", false, false, "rescue-shell = no in the image's configuration", 0, Emergency::Halt, {}},
      {"rd.shell=0", true, false, "rd.shell=0 on the kernel command line", 0, Emergency::Halt, {}},
      {"rd.shell=0 rd.shell=1", true, true, "", 0, Emergency::Halt, {}},
      {"rd.shell=1 rd.shell=no", true, false, "rd.shell=0 on the kernel command line", 0, Emergency::Halt, {}},
      {"rd.shell=1", false, false, "rescue-shell = no in the image's configuration", 0, Emergency::Halt,
       {"ignoring rd.shell=1: the image's configuration turns the rescue shell off"}},
      {"rd.shell", false, false, "rescue-shell = no in the image's configuration", 0, Emergency::Halt,
       {"ignoring rd.shell: the image's configuration turns the rescue shell off"}},
      {"rd.shell=maybe", true, true, "", 0, Emergency::Halt, {"ignoring rd.shell=maybe: not 0 or 1"}},
      {"panic=5", true, true, "", 5, Emergency::Halt, {}},
      // The kernel's own: -1 reboots at once on a kernel panic, 0 waits; neither is the init's business.
      {"panic=-1", true, true, "", 0, Emergency::Halt, {}},
      {"panic=0", true, true, "", 0, Emergency::Halt, {}},
      {"panic=5 panic=-1", true, true, "", 0, Emergency::Halt, {}},
      {"panic=-1 panic=30", true, true, "", 30, Emergency::Halt, {}},
      {"panic=5s", true, true, "", 0, Emergency::Halt, {"ignoring panic=5s: not a whole number of seconds"}},
      {"panic", true, true, "", 0, Emergency::Halt, {}},
      {"rd.emergency=poweroff", true, true, "", 0, Emergency::Poweroff, {}},
      {"rd.emergency=reboot rd.shell=0", true, false, "rd.shell=0 on the kernel command line", 0, Emergency::Reboot,
       {}},
      {"rd.emergency=poweroff rd.emergency=halt", true, true, "", 0, Emergency::Halt, {}},
      {"rd.emergency=shell", true, true, "", 0, Emergency::Halt,
       {"ignoring rd.emergency=shell: not reboot, poweroff or halt"}},
      {"rd.emergency", true, true, "", 0, Emergency::Halt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmdline) + (c.image_allows_shell ? "" : " (rescue-shell = no)"));
    const FailurePolicy policy = parse_failure_policy(c.cmdline, c.image_allows_shell);
    EXPECT_EQ(policy.shell, c.shell);
    EXPECT_EQ(policy.shell_off_reason, c.reason);
    EXPECT_EQ(policy.panic_seconds, c.panic);
    EXPECT_EQ(policy.emergency, c.emergency);
    EXPECT_EQ(policy.warnings, c.warnings);
  }
}

// A file the image holds but the init cannot read, or one in no form the build writes, keeps the
// shell off: only a missing file (or "yes") lets it run.
TEST(ImageAllowsShell, FailsClosed) {
  const struct Case {
    std::optional<std::string> line;
    int read_errno;
    bool allows;
  } cases[] = {
      {std::nullopt, ENOENT, true}, {"yes", 0, true},          {"no", 0, false},
      {std::nullopt, EACCES, false}, {std::nullopt, EISDIR, false}, {std::nullopt, EIO, false},
      {"", 0, false},               {"No", 0, false},           {"yes please", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("(unread)") + " " + std::to_string(c.read_errno));
    EXPECT_EQ(image_allows_shell(c.line, c.read_errno), c.allows);
  }
}

}  // namespace
}  // namespace tovrel::init
