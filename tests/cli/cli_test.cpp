/*
 * Checks the command line parser: accepted argument forms, usage errors and the help text. Each
 * test goes through parse(), which hands parse_cli two string streams and returns its result with
 * whatever was written to them. That lets a test check the exit status together with which stream
 * got the text, without ending the process.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovrel {
namespace {

struct Parsed {
  // Holds either the parsed options or the status to exit with; asking for help also lands on the
  // error side, with status 0.
  std::expected<Cli, CliExit> cli;
  std::string out, err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto cli = parse_cli(args, out, err);
  return {std::move(cli), out.str(), err.str()};
}

TEST(ParseCli, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> kernel_version;
    std::vector<std::string> modules;
    bool no_default, no_auto;
    std::optional<std::string> init_bin;
  };
  // Repeated -m values keep their order and their duplicates: ahci, nvme, ahci stays three
  // entries. After "--" a leading dash no longer marks an option, so "-weird" becomes the kernel
  // version.
  const Case cases[] = {
      {{}, std::nullopt, {}, false, false, std::nullopt},
      {{"6.1.0-13-amd64"}, "6.1.0-13-amd64", {}, false, false, std::nullopt},
      {{" 6.1 "}, " 6.1 ", {}, false, false, std::nullopt},  // not trimmed
      {{"-m", "ahci", "-m", "nvme"}, std::nullopt, {"ahci", "nvme"}, false, false, std::nullopt},
      {{"-m", "ahci,nvme"}, std::nullopt, {"ahci,nvme"}, false, false, std::nullopt},  // never split
      {{"-mahci", "--module=nvme", "--module", "ahci"}, std::nullopt, {"ahci", "nvme", "ahci"}, false, false,
       std::nullopt},
      {{"--no-default-modules", "6.1", "--no-auto-root-modules"}, "6.1", {}, true, true, std::nullopt},
      {{"--init-bin=/x/init", "k"}, "k", {}, false, false, "/x/init"},
      {{"--init-bin", "\xff\xfe", "k"}, "k", {}, false, false, "\xff\xfe"},  // a raw path need not be UTF-8
      {{"-m", "a", "--", "-weird"}, "-weird", {"a"}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    // Has to stop the test on failure, since the lines below reach into the parsed options.
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(p.cli->kernel_version, c.kernel_version);
    EXPECT_EQ(p.cli->modules, c.modules);
    EXPECT_EQ(p.cli->no_default_modules, c.no_default);
    EXPECT_EQ(p.cli->no_auto_root_modules, c.no_auto);
    EXPECT_EQ(p.cli->init_bin.has_value(), c.init_bin.has_value());
    if (c.init_bin) {
      EXPECT_EQ(p.cli->init_bin->native(), *c.init_bin);
    }
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

TEST(ParseCli, UsageErrorsExit2WithUsageAndHintOnStderr) {
  // The switches and --init-bin may be given once only, unlike -m. The last two rows are not valid
  // UTF-8: 0xFF cannot occur in it, and 0xC3 opens a two-byte sequence that is cut short. Such
  // bytes are refused in a version or module name, though --init-bin takes them.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-m"},
      {"a", "b"},
      {"--no-default-modules", "--no-default-modules"},
      {"--no-auto-root-modules", "--no-auto-root-modules"},
      {"--init-bin", "a", "--init-bin", "b"},
      {"\xff"},
      {"-m", "bad\xc3"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    ASSERT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.cli.error().status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("Usage: tovrel [OPTIONS] [kver]"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
  }
}

TEST(ParseCli, HelpGoesToStdoutAndExits0) {
  for (const char* flag : {"-h", "--help"}) {
    // The module option in front shows that help still wins after other valid arguments.
    const Parsed p = parse({"-m", "x", flag});
    ASSERT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.cli.error().status, 0);
    EXPECT_EQ(p.err, "");
    for (const char* text : {"tovrel", "kver", "--module", "MODULE", "--no-default-modules",
                             "Disable built-in default module list", "--no-auto-root-modules",
                             "Disable automatic detection of root filesystem/storage modules from the host",
                             "--init-bin", "PATH",
                             "Path to static init binary to place at /init (defaults to installed tovrel init)"}) {
      EXPECT_NE(p.out.find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tovrel
