/*
 * Exercises how a build's kernel version and configuration are resolved against a throwaway
 * directory tree instead of the running system. The tests write files into a TempTree, wrap its
 * root in a HostRoot, and pass that with a hand-filled Cli to the resolver under test. The version
 * cases also replace PATH, so the machine's real uname cannot answer. The configuration cases pass
 * the config file setting through BuildEnvironment, and some blocks rely on files that an earlier
 * block left in the same tree.
 */
#include "cli/build_config.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::ScopedEnv;
using testing::TempTree;

// A search path holding only a stand-in `uname`, or none at all.
std::string fake_uname(const TempTree& t, const std::optional<std::string>& script) {
  // The directory is made even without a script, so PATH names a real but empty place and the
  // lookup of uname fails.
  t.mkdir("bin");
  // Mode 0755 lets the script be executed. PATH holds nothing but this directory, so a script body
  // can call only shell builtins by bare name, such as echo, printf and kill.
  if (script) t.write("bin/uname", "#!/bin/sh\n" + *script + "\n", 0755);
  return t.path("bin").string();
}

TEST(ResolveKernelVersion, SourcesInOrder) {
  struct Case {
    const char* what;
    // In the three optional fields nullopt means the source is absent: no version typed, no
    // osrelease file, no uname command. An empty or blank string would be a source that exists.
    std::optional<std::string> typed;
    std::optional<std::string> osrelease;
    std::optional<std::string> uname;  // script body
    std::string want;
  };
  // Each row leaves a lower-ranked source with a different answer where it can, so a wrong order
  // shows up in the result. A blank osrelease still counts as an answer and gives "", not 8.8,
  // while one with the invalid byte 0xFF is passed over. The same byte from uname is kept as
  // U+FFFD, the bytes EF BF BD. A non-zero exit discards output already printed.
  const Case cases[] = {
      {"typed wins, untrimmed", " 6.1.0-13-amd64 ", "9.9\n", "echo 8.8", " 6.1.0-13-amd64 "},
      {"osrelease trimmed", std::nullopt, "6.1.0-13-amd64\n", "echo 8.8", "6.1.0-13-amd64"},
      {"osrelease white space only", std::nullopt, " \n\t", "echo 8.8", ""},
      {"osrelease not UTF-8 falls to uname", std::nullopt, "6.1\xff\n", "echo ' 8.8 '", "8.8"},
      {"uname output made valid", std::nullopt, std::nullopt, "printf '7\\377\\n'", "7\xEF\xBF\xBD"},
      {"uname stderr ignored", std::nullopt, std::nullopt, "echo 8.8; echo noise >&2", "8.8"},
      {"uname fails", std::nullopt, std::nullopt, "echo 8.8; exit 1", "unknown"},
      {"uname killed", std::nullopt, std::nullopt, "kill -9 $$", "unknown"},
      {"no uname", std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    if (c.osrelease) t.write("proc/sys/kernel/osrelease", *c.osrelease);
    // Must be in place before the resolver runs. Being declared after the tree, it is also
    // destroyed before it.
    ScopedEnv path("PATH", fake_uname(t, c.uname));
    Cli cli;
    cli.kernel_version = c.typed;
    EXPECT_EQ(resolve_kernel_version(cli, HostRoot(t.root())), c.want);
  }
}

TEST(MakeBuildConfig, ChecksTheModuleDirectoryAfterTheConfigFile) {
  TempTree t;
  t.mkdir("lib/modules/6.1.0");
  const auto bad = t.write("bad.conf", "backend = zsh\n");
  const auto good = t.write("good.conf", "backend = sbase\n");
  const HostRoot host(t.root());
  const auto with_version = [](std::string version) {
    Cli cli;
    cli.kernel_version = std::move(version);
    return cli;
  };
  {
    const BuildEnvironment env{.config_file = good.string()};
    const auto built = make_build_config(with_version("6.1.0"), host, env);
    ASSERT_OK(built);
    EXPECT_EQ(built->kernel_version, "6.1.0");
    // The directory was created under the temporary root, yet the stored path is the one seen from
    // inside that root, without the prefix.
    EXPECT_EQ(built->module_dir, "/lib/modules/6.1.0");
    EXPECT_EQ(built->backend, Backend::Sbase);
    EXPECT_EQ(error_chain(make_build_config(with_version("6.2"), host, env)), "kernel modules directory not found: /lib/modules/6.2");
    // A typed version is used verbatim, so its leading space ends up in the path and the existing
    // 6.1.0 directory does not match.
    EXPECT_EQ(error_chain(make_build_config(with_version(" 6.1.0"), host, env)),
              "kernel modules directory not found: /lib/modules/ 6.1.0");
  }
  {
    // The configuration error wins over a missing module directory.
    const BuildEnvironment env{.config_file = bad.string()};
    EXPECT_EQ(error_chain(make_build_config(with_version("6.2"), host, env)),
              "failed to parse " + bad.string() + ": unsupported backend 'zsh'");
  }
  {
    // An empty TOVREL_CONFIG names no file; /etc/tovrel.conf is then not read.
    t.write("etc/tovrel.conf", "backend = nonsense\n");
    const BuildEnvironment env{.config_file = ""};
    // The nonsense backend would make this fail if the file were read; Toybox is what remains when
    // no file sets a backend.
    EXPECT_EQ(make_build_config(with_version("6.1.0"), host, env).value().backend, Backend::Toybox);
  }
  {
    // Reuses the etc/tovrel.conf written by the block above. With no value at all, unlike an empty
    // one, the default file is read and its error surfaces.
    const BuildEnvironment env{.config_file = std::nullopt};
    EXPECT_EQ(error_chain(make_build_config(with_version("6.1.0"), host, env)),
              "failed to parse " + host.resolve("/etc/tovrel.conf").string() + ": unsupported backend 'nonsense'");
  }
}

// Without TOVREL_CONFIG the drop-ins count; with it, the one file it names and nothing else.
TEST(MakeBuildConfig, TovrelConfigNamesOneFileWithoutTheDropIns) {
  TempTree t;
  t.mkdir("lib/modules/6.1.0");
  t.write("etc/tovrel.conf", "backend = sbase\nmicrocode = no\n");
  // Overlaps the main file only in microcode, so the first block shows both merging and
  // precedence: backend stays sbase, storage comes from here, and yes replaces no.
  t.write("etc/tovrel.conf.d/50-storage.conf", "storage = lvm\nmicrocode = yes\n");
  const auto named = t.write("named.conf", "storage = md\n");
  const HostRoot host(t.root());
  Cli cli;
  cli.kernel_version = "6.1.0";
  {
    const BuildEnvironment env{.config_file = std::nullopt};
    const auto built = make_build_config(cli, host, env);
    ASSERT_OK(built);
    EXPECT_EQ(built->backend, Backend::Sbase);
    EXPECT_EQ(built->storage, std::vector<StorageLayer>{StorageLayer::Lvm});
    EXPECT_TRUE(built->microcode);
  }
  {
    // Added only now because the first build reads this directory and would have picked it up.
    t.write("etc/tovrel.conf.d/60-bad.conf", "storage = zfs\n");
    const BuildEnvironment env{.config_file = named.string()};
    const auto built = make_build_config(cli, host, env);
    ASSERT_OK(built);
    EXPECT_EQ(built->backend, Backend::Toybox);
    EXPECT_EQ(built->storage, std::vector<StorageLayer>{StorageLayer::Md});
    // The named file does not mention microcode, so this is the default and not the "no" from
    // etc/tovrel.conf.
    EXPECT_TRUE(built->microcode);
  }
}

}  // namespace
}  // namespace tovrel
