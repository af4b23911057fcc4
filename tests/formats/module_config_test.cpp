/*
 * Feeds tables of literal text to the two parsers, one for the kernel command line and one for
 * modprobe.d text, and compares the results. Both give a ModuleConfig, which holds options by
 * module, a blacklist and a load list. From there a config takes one of three ways:
 * module_parameters joins two of them into one module's string, merge_module_config folds one into
 * another, and format_modprobe_conf turns one into text, which the later tests parse again. The
 * tests share no state, and SCOPED_TRACE puts a row's name into its failures.
 */
#include "formats/module_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::init {
namespace {

// One row gives both sources and asks for one module's string. An empty `want` means that the
// module gets no parameters, even if the sources name other modules.
struct ParamsCase {
  const char* name;
  std::string cmdline;
  std::string files;   // one modprobe.d file
  std::string module;  // as the loader names it
  std::string want;    // what finit_module gets
};

// The rows fix an order: a file's parameters come first, then the command line's, each in the
// order written. A name given in both keeps only the command line's value, at the command line's
// place: max_loop=8 max_part=3 in the file and loop.max_loop=5 give "max_part=3 max_loop=5", not a
// string with max_loop twice.
TEST(ModuleConfig, ParametersFromTheCommandLineAndModprobeD) {
  // The literals hold real control characters where they say \r, \v or \f. In the first options
  // row, the backslash before the line feed joins two lines into one.
  const ParamsCase cases[] = {
      {"nothing for a module nobody names", "root=/dev/vda quiet loop.max_loop=5", "options nvme x=1", "ext4", ""},
      {"a command line parameter reaches its module only", "loop.max_loop=5 root=/dev/vda", "", "loop",
       "max_loop=5"},
      {"'-' and '_' alike in module and parameter names", "nvme-core.default-ps-max-latency-us=0", "", "nvme_core",
       "default_ps_max_latency_us=0"},
      {"several, in order; one without a value", "usbcore.autosuspend=-1 usbcore.nousb", "", "usbcore",
       "autosuspend=-1 nousb"},
      {"an empty value is kept", "usbcore.autosuspend=", "", "usbcore", "autosuspend="},
      {"a quoted value keeps its spaces", "dm_mod.opts=\"a b\"", "", "dm_mod", "opts=\"a b\""},
      {"the first dot splits module from parameter", "mod.a.b=1", "", "mod", "a.b=1"},
      {"modprobe's own parameters are not a module's", "modprobe.blacklist=x modprobe.foo=1", "", "modprobe", ""},
      {"options lines of a file", "", "# comment\noptions loop max_loop=8 \\\n  max_part=3\n", "loop",
       "max_loop=8 max_part=3"},
      {"quotes group spaces in options", "", "options dm_mod opts=\"a b\" c=1\n", "dm_mod", "opts=\"a b\" c=1"},
      {"a value with any white space the kernel splits at stays quoted", "dm_mod.opts=\"a\rb\"",
       "options dm_mod x=\"a\vb\" y=\"c\fd\"\n", "dm_mod", "x=\"a\vb\" y=\"c\fd\" opts=\"a\rb\""},
      {"the command line's value wins over a file's", "loop.max_loop=5", "options loop max_loop=8 max_part=3\n",
       "loop", "max_part=3 max_loop=5"},
      {"module names in files read '-' as '_'", "", "options nvme-core default_ps_max_latency_us=0\n", "nvme_core",
       "default_ps_max_latency_us=0"},
      {"other keywords and malformed lines are skipped", "",
       "install loop /bin/true\nsoftdep loop pre: x\noptions\nalias foo loop\noptions loop a=1\n", "loop", "a=1"},
      {"parameters after '--' belong to init", "-- loop.max_loop=5", "", "loop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command line's config is the first argument and the files' the second; their places
    // decide which value wins.
    EXPECT_EQ(module_parameters(module_config_from_cmdline(c.cmdline), parse_modprobe_conf(c.files), c.module), c.want);
  }
}

TEST(ModuleConfig, BlacklistsFromBothPlaces) {
  const struct {
    const char* name;
    std::string cmdline, files;
    // A set, so neither order nor repetition matters, only which names are there and that '-' was
    // read as '_'.
    std::set<std::string> want;
  } cases[] = {
      {"a comma list, empty entries skipped", "modprobe.blacklist=btrfs,,dm-mod", "", {"btrfs", "dm_mod"}},
      {"a later modprobe.blacklist= adds", "modprobe.blacklist=a modprobe.blacklist=b", "", {"a", "b"}},
      {"files and the command line together", "modprobe.blacklist=a", "blacklist b\n  blacklist  c-d \n#blacklist e\n",
       {"a", "b", "c_d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleConfig config = parse_modprobe_conf(c.files);
    // Merging adds to `config` in place: the file's {"b", "c_d"} and the command line's {"a"}
    // become all three.
    merge_module_config(config, module_config_from_cmdline(c.cmdline));
    EXPECT_EQ(config.blacklist, c.want);
  }
}

// rd.modules-load= names modules for the init to load, and gives no module parameters.
TEST(ModuleConfig, ModulesToLoadFromTheCommandLine) {
  const struct {
    const char* name;
    std::string cmdline;
    // A vector, unlike the blacklist, because the order in which modules are named is kept: b
    // before a stays so.
    std::vector<std::string> want;
  } cases[] = {
      {"a comma list, '-' as '_', empty entries skipped", "rd.modules-load=dm-crypt,,raid1", {"dm_crypt", "raid1"}},
      {"systemd's spelling, given twice, in order", "rd.modules_load=b quiet rd.modules-load=a", {"b", "a"}},
      {"no value, or the real system's option", "rd.modules-load modules-load=xfs", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModuleConfig config = module_config_from_cmdline(c.cmdline);
    EXPECT_EQ(config.load, c.want);
    // Text before the first dot is otherwise a module name, so without special treatment this
    // option would become a parameter of a module called "rd".
    EXPECT_FALSE(config.options.contains("rd"));
  }
}

// What the generator writes is read back as it was meant.
TEST(ModuleConfig, FormatReadsBackTheSame) {
  // The input names loop before dm-mod, but the written text has dm_mod first and the blacklist
  // after all options, so the two texts differ while saying the same.
  const ModuleConfig config = parse_modprobe_conf(
      "options loop max_loop=8 flag\noptions dm-mod opts=\"a b\"\nblacklist btrfs\nblacklist nouveau\n");
  const std::string text = format_modprobe_conf(config);
  EXPECT_EQ(text,
            "options dm_mod opts=\"a b\"\noptions loop max_loop=8 flag\nblacklist btrfs\nblacklist nouveau\n");
  const ModuleConfig again = parse_modprobe_conf(text);
  EXPECT_EQ(format_modprobe_conf(again), text);
  // The empty first config stands for a command line without module parameters, leaving the file's
  // alone.
  EXPECT_EQ(module_parameters({}, again, "dm_mod"), "opts=\"a b\"");
}

// Host lines that the written file must read back as they were, above all a value ending in '\',
// which unquoted would join the next line ("blacklist nouveau") to its own.
TEST(ModuleConfig, WrittenLinesReadBackAsTheyWere) {
  const struct Case {
    const char* name;
    std::string host;     // a host modprobe.d file
    std::string written;  // what the image gets
  } cases[] = {
      {"a value ending in a backslash is quoted", "options foo path=\"C:\\\"\nblacklist nouveau\n",
       "options foo path=\"C:\\\"\nblacklist nouveau\n"},
      {"unquoted on the host too", "options foo path=C:\\ other=1\nblacklist nouveau\n",
       "options foo path=C:\\ other=1\nblacklist nouveau\n"},
      {"a last value ending in a backslash", "options foo a=1 path=C:\\ \nblacklist nouveau\n",
       "options foo a=1 path=\"C:\\\"\nblacklist nouveau\n"},
      {"a name ending in a backslash", "options foo a=1 flag\\ \nblacklist nouveau\n",
       "options foo a=1 \"flag\\\"\nblacklist nouveau\n"},
      {"quotes inside a value keep their spaces", "options foo a=x\"y z\" b=1\n", "options foo a=x\"y z\" b=1\n"},
      {"a value quoted whole, quotes and all", "options foo a=\"\"ab\"\"\n", "options foo a=\"\"ab\"\"\n"},
      // An open quote takes the rest of its line: quoted once more, it closes.
      {"an open quote", "options foo a=x\"y z\noptions foo b=1\n", "options foo \"a=\"x\"y z\" b=1\n"},
      {"a module name ending in a backslash is no module", "blacklist nouveau\\ \nblacklist b43\n",
       "blacklist b43\n"},
      {"a CR before the line feed", "options foo a=1\r\nblacklist nouveau\r\n", "options foo a=1\nblacklist nouveau\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModuleConfig host = parse_modprobe_conf(c.host);
    const std::string written = format_modprobe_conf(host);
    EXPECT_EQ(written, c.written);
    const ModuleConfig back = parse_modprobe_conf(written);
    EXPECT_EQ(back.blacklist, host.blacklist);
    // Equal sizes, together with the lookup of each host module below, prove that both sides name
    // the same modules.
    ASSERT_EQ(back.options.size(), host.options.size());
    for (const auto& [module, params] : host.options) {
      ASSERT_TRUE(back.options.contains(module)) << module;
      const auto& again = back.options.at(module);
      // Must come before the indexing below, which would read past the end of a shorter list. A
      // failed ASSERT leaves the whole test, so later rows do not run.
      ASSERT_EQ(again.size(), params.size()) << module;
      for (size_t i = 0; i < params.size(); ++i) {
        EXPECT_EQ(again[i].name, params[i].name);
        // The value is optional, so a parameter without one and a parameter with an empty one
        // count as different.
        EXPECT_EQ(again[i].value, params[i].value);
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::init
