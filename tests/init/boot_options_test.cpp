/*
 * Feeds kernel command lines to parse_boot_options and checks everything that it reads from them.
 * The table test flattens each BootOptions into one line of text with describe and compares that
 * with the line wanted, so a field that changes unexpectedly fails a row even where the row is
 * about another option. The last test checks single fields of a full, realistic command line
 * instead.
 */
#include "init/boot_options.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// Shows the value and the text of the root apart: root=UUID=1234-ABCD becomes
// root=uuid:1234-ABCD(UUID=1234-ABCD). Warnings come last, in their order, so a row that names
// none also requires that there are none.
std::string describe(const BootOptions& o) {
  std::string out = "root=";
  if (o.root) {
    // The enum's number is the index here, so the names must stay in the order of RootSpec::Kind,
    // and a new kind needs an entry.
    static constexpr const char* kKinds[] = {"path", "uuid", "partuuid", "label"};
    out += std::string(kKinds[static_cast<int>(o.root->kind)]) + ":" + o.root->value + "(" + o.root->text + ")";
  } else {
    out += "none";
  }
  out += " types=";
  // Each type ends in a semicolon, so an empty type would show as a lone one: ext4,,xfs, must give
  // ext4;xfs; and nothing more.
  for (const auto& t : o.fs_types) out += t + ";";
  out += " flags=" + o.root_flags + (o.read_only ? " ro" : " rw") + " init=" + o.init;
  // Waiting forever hides the seconds, so a row with wait=forever says nothing of
  // root_wait_seconds.
  out += " wait=" + (o.root_wait_forever ? std::string("forever") : std::to_string(o.root_wait_seconds));
  if (o.rd_break) out += " break";
  for (const auto& w : o.warnings) out += " warning:" + w;
  return out;
}

TEST(ParseBootOptions, Table) {
  const std::string defaults = " types= flags= ro init=/sbin/init wait=30";
  // The last of a repeated option wins, and an empty root= or rootfstype= clears the earlier one.
  // Waiting is the exception: rootdelay=5 after a bare rootwait still waits forever, while
  // rootwait=7 brings back a limit. A number that does not read keeps the default of 30 and adds a
  // warning.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "root=none" + defaults},
      {"BOOT_IMAGE=/vmlinuz quiet UUID=1234", "root=none" + defaults},
      {"root=/dev/vda1", "root=path:/dev/vda1(/dev/vda1)" + defaults},
      {"root=UUID=1234-ABCD", "root=uuid:1234-ABCD(UUID=1234-ABCD)" + defaults},
      {"root=PARTUUID=0a1b-01", "root=partuuid:0a1b-01(PARTUUID=0a1b-01)" + defaults},
      {"root=\"LABEL=my root\"", "root=label:my root(LABEL=my root)" + defaults},
      {"root=LABEL=", "root=label:(LABEL=)" + defaults},
      {"root=uuid=1234", "root=path:uuid=1234(uuid=1234)" + defaults},
      {"root=/dev/sda1 root=/dev/sdb1", "root=path:/dev/sdb1(/dev/sdb1)" + defaults},
      {"root=/dev/sda1 root=", "root=none" + defaults},
      {"root", "root=none" + defaults},
      {"root=/dev/vda -- root=/dev/vdb", "root=path:/dev/vda(/dev/vda)" + defaults},
      {"rootfstype=ext4,,xfs,", "root=none types=ext4;xfs; flags= ro init=/sbin/init wait=30"},
      {"rootfstype=xfs rootfstype=", "root=none" + defaults},
      {"rootflags=data=journal,noatime", "root=none types= flags=data=journal,noatime ro init=/sbin/init wait=30"},
      {"ro rw", "root=none types= flags= rw init=/sbin/init wait=30"},
      {"rw ro", "root=none" + defaults},
      {"rw=1", "root=none" + defaults},
      {"init=/lib/systemd/systemd", "root=none types= flags= ro init=/lib/systemd/systemd wait=30"},
      {"init=", "root=none" + defaults + " warning:ignoring init=: no program named"},
      {"rootdelay=5", "root=none types= flags= ro init=/sbin/init wait=5"},
      {"rootdelay=0", "root=none types= flags= ro init=/sbin/init wait=0"},
      {"rootwait", "root=none types= flags= ro init=/sbin/init wait=forever"},
      {"rootwait=7", "root=none types= flags= ro init=/sbin/init wait=7"},
      {"rootwait rootdelay=5", "root=none types= flags= ro init=/sbin/init wait=forever"},
      {"rootwait rootwait=7", "root=none types= flags= ro init=/sbin/init wait=7"},
      {"rootdelay=-1", "root=none" + defaults + " warning:ignoring rootdelay=-1: not a whole number of seconds"},
      {"rootdelay=5s", "root=none" + defaults + " warning:ignoring rootdelay=5s: not a whole number of seconds"},
      {"rootdelay=", "root=none" + defaults + " warning:ignoring rootdelay=: not a whole number of seconds"},
      {"rd.break", "root=none" + defaults + " break"},
      {"rd.break=pre-mount", "root=none" + defaults + " break"},
      {"rd.break=cmdline", "root=none" + defaults +
                               " warning:ignoring rd.break=cmdline: the init breaks only before the mount (rd.break)"},
      {"rootwait=99999999999",
       "root=none" + defaults + " warning:ignoring rootwait=99999999999: not a whole number of seconds"},
  };
  for (const auto& [cmdline, want] : cases) {
    SCOPED_TRACE(std::string(cmdline));
    EXPECT_EQ(describe(parse_boot_options(cmdline)), want);
  }
}

TEST(ParseBootOptions, DebianStyleCommandLine) {
  // The text ends in a newline, as /proc/cmdline does.
  const auto o = parse_boot_options(
      "BOOT_IMAGE=/boot/vmlinuz-6.1.0-58-amd64 root=UUID=0b2f7f0e-7a3c-4c4e-9f0e-2d1c2b3a4f5e ro quiet "
      "console=ttyS0,115200n8\n");
  ASSERT_TRUE(o.root);
  EXPECT_EQ(o.root->kind, RootSpec::Kind::Uuid);
  EXPECT_EQ(o.root->value, "0b2f7f0e-7a3c-4c4e-9f0e-2d1c2b3a4f5e");
  EXPECT_TRUE(o.read_only);
  // Words meant for others, such as quiet and console=, must pass without a warning.
  EXPECT_TRUE(o.warnings.empty());
}

}  // namespace
}  // namespace tovrel::init
