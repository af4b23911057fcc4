/*
 * Feeds kernel command lines through the storage and boot option parsers, choose_lvm_activation
 * and activate_lvm, and compares the lvm commands that come out. The fake runner and the fake
 * console are given one transcript, so a row checks the order of commands and warnings as well as
 * their text. A fresh temp tree serves as the root directory for each row.
 */
#include "init/lvm_activation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "init/fake_boot.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using testing::FakeCommandRunner;
using testing::FakeConsole;
using testing::TempTree;
using testing::Transcript;

// Each row a boot's command line: what lvm is asked to activate, and what a failure shows.
TEST(LvmActivation, RunsWhatTheBootNeedsAndWarnsOfWhatDidNotRun) {
  // In a mapper name a single hyphen parts group from volume and a doubled one is a hyphen in the
  // name: tovrel--vg-swap_1 is tovrel-vg/swap_1. Volumes go before groups even where rd.lvm.vg
  // comes first, and autoactivation (ay) is for a boot that names neither.
  const struct Case {
    const char* name;
    std::string cmdline;
    bool lvm_killed;  // every lvm run is killed by a signal
    Transcript expected;
  } cases[] = {
      {"RootByVgAndLv", "root=/dev/tovrelvg/root", false,
       {"$ lvm lvchange --activate y --sysinit --select lv_full_name=\"tovrelvg/root\""}},
      {"RootAndResumeByMapperName", "root=/dev/mapper/tovrel--vg-root resume=/dev/mapper/tovrel--vg-swap_1", false,
       {"$ lvm lvchange --activate y --sysinit --select lv_full_name=\"tovrel-vg/root\" || "
        "lv_full_name=\"tovrel-vg/swap_1\""}},
      {"GroupsAndLvsNamed", "root=UUID=5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f rd.lvm.vg=data rd.lvm.lv=vg/root", false,
       {"$ lvm lvchange --activate y --sysinit --select lv_full_name=\"vg/root\"",
        "$ lvm vgchange --activate y --sysinit --select vg_name=\"data\""}},
      {"RootByUuidAutoactivates", "root=UUID=5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f", false,
       {"$ lvm vgchange --activate ay --sysinit"}},
      {"KilledIsAWarningAndTheNextStillRuns", "root=/dev/vg/root rd.lvm.vg=data", true,
       {"$ lvm lvchange --activate y --sysinit --select lv_full_name=\"vg/root\"",
        "warning: /usr/sbin/lvm was killed by signal 9",
        "$ lvm vgchange --activate y --sysinit --select vg_name=\"data\"",
        "warning: /usr/sbin/lvm was killed by signal 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.mkdir("run");  // as the init mounts it
    Transcript transcript;
    // An error result is not the same as a nonzero exit status: it carries the text that
    // activate_lvm has to show as a warning before it goes on.
    const auto lvm = [&](const std::vector<std::string>&, std::optional<std::string_view>) -> Result<int> {
      if (c.lvm_killed) return fail("/usr/sbin/lvm was killed by signal 9");
      return 0;
    };
    FakeCommandRunner runner(transcript, {"lvm"}, {{"lvm", lvm}});
    FakeConsole console(transcript, {});
    const auto options = parse_storage_options(c.cmdline);
    const auto boot = parse_boot_options(c.cmdline);
    // Ends the test here, before boot.root is dereferenced below.
    ASSERT_TRUE(boot.root);

    activate_lvm(runner, console, choose_lvm_activation(options, *boot.root, options.resume), tree.root().native());

    EXPECT_EQ(transcript, c.expected) << testing::shown_transcript(transcript);
    // lvm's locks and run-time files have their directories.
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("run/lvm")));
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("run/lock/lvm")));
  }
}

}  // namespace
}  // namespace tovrel::init
