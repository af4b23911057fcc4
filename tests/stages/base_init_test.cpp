/*
 * Checks two stages that fill the image: the base layout with its directories and marker files,
 * and the copying of the init program to the entry init. Each case builds a BuildConfig, applies a
 * stage to an empty archive and looks at the entries or at the error chain. config_for takes / as
 * the host root unless told otherwise; the error test for the init program passes a temporary
 * tree, so that the default path is looked up there.
 */
#include <gtest/gtest.h>

#include "stages/base_layout.h"
#include "stages/init_binary.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

BuildConfig config_for(std::string kernel_version, Backend backend, const HostRoot& host = HostRoot("/")) {
  BuildConfig config{Cli{}, std::move(kernel_version), {}, backend, host};
  // Reads the version back from config, because the parameter has been moved from by now.
  config.module_dir = "/lib/modules/" + config.kernel_version;
  return config;
}

std::vector<std::string> paths_of(const ArchiveBuilder& archive) {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : archive.entries()) paths.push_back(path);
  return paths;
}

TEST(BaseLayoutModule, DirectoriesAndMarkers) {
  struct Case {
    std::string kernel_version;
    Backend backend;
    std::vector<std::string> module_dirs;  // below lib/modules
    std::string backend_marker;
  };
  // A kernel version with a slash gives nested directories, so a/b needs lib/modules/a as a parent
  // entry as well.
  const Case cases[] = {
      {"6.9.1-2", Backend::Toybox, {"lib/modules/6.9.1-2"}, "toybox\n"},
      {"unknown", Backend::Sbase, {"lib/modules/unknown"}, "sbase\n"},
      {"", Backend::Toybox, {}, "toybox\n"},
      {"a/b", Backend::Toybox, {"lib/modules/a", "lib/modules/a/b"}, "toybox\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel_version);
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(BaseLayoutModule(), config_for(c.kernel_version, c.backend), archive));
    std::vector<std::string> want = {"bin",  "dev",  "etc", "etc/initramfs", "etc/initramfs/backend",
                                     "etc/initramfs/kernel-version", "lib", "lib/modules", "new_root", "proc",
                                     "run",  "sbin", "sys", "tmp", "usr", "usr/bin", "usr/sbin", "var"};
    want.insert(want.end(), c.module_dirs.begin(), c.module_dirs.end());
    // paths_of lists the entries in the archive's own order, which is by path, so want has to be
    // sorted before the two are compared.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(paths_of(archive), want);
    for (const auto& [path, entry] : archive.entries()) {
      if (const auto* dir = std::get_if<Directory>(&entry)) {
        EXPECT_EQ(dir->mode, 0755u) << path;
      }
    }
    const auto& kernel_marker = std::get<File>(archive.entries().at("etc/initramfs/kernel-version"));
    EXPECT_EQ(kernel_marker.data, c.kernel_version + "\n");
    EXPECT_EQ(kernel_marker.mode, 0644u);
    EXPECT_EQ(std::get<File>(archive.entries().at("etc/initramfs/backend")).data, c.backend_marker);
  }
}

// `rescue-shell = no` goes into the image, where the init reads it; the default leaves no file.
TEST(BaseLayoutModule, RescueShellSetting) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    BuildConfig config = config_for("6.1", Backend::Toybox);
    config.rescue_shell = allowed;
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(BaseLayoutModule(), config, archive));
    const auto it = archive.entries().find("etc/initramfs/rescue-shell");
    if (allowed) {
      EXPECT_EQ(it, archive.entries().end());
    } else {
      ASSERT_NE(it, archive.entries().end());
      EXPECT_EQ(std::get<File>(it->second).data, "no\n");
    }
  }
}

TEST(InitBinaryModule, CopiesTheProgramAsInit) {
  TempTree t;
  // The literal is split because a hex escape takes in all hex digits that follow, and E is one.
  // The source's 0600 must not reach the image, where init is 0755.
  t.write("real-init", "\x7f" "ELF...", 0600);
  t.symlink("link-init", "real-init");
  t.write("empty-init", "");
  for (const char* name : {"real-init", "link-init", "empty-init"}) {
    SCOPED_TRACE(name);
    BuildConfig config = config_for("6.1", Backend::Toybox);
    config.cli.init_bin = t.path(name);
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(InitBinaryModule(), config, archive));
    // std::get throws unless the entry is a regular file, so link-init has to arrive as the
    // contents of its target and not as a link.
    const auto& init = std::get<File>(archive.entries().at("init"));
    EXPECT_EQ(init.mode, 0755u);
    EXPECT_EQ(init.data, std::string(name) == "empty-init" ? "" : "\x7f" "ELF...");
  }
}

TEST(InitBinaryModule, MissingOrUnreadable) {
  TempTree t;
  t.mkdir("a-directory");
  t.symlink("dangling", "nowhere");
  t.write("usr/share/tovrel/not-init", "x");
  const std::string hint = " (install tovrel so the bundled init is present, or pass --init-bin <path>)";
  struct Case {
    std::optional<std::filesystem::path> init_bin;
    std::string want_prefix;
  };
  // The default path is looked up below the temporary root but shown as the host sees it, while a
  // given init_bin is used as it stands, as the /proc case shows. The byte E9 in the last name is
  // not valid UTF-8 there and is shown as U+FFFD.
  const Case cases[] = {
      {std::nullopt, "init binary not found at /usr/share/tovrel/init" + hint},
      {t.path("a-directory"), "init binary not found at " + t.path("a-directory").string() + hint},
      {t.path("dangling"), "init binary not found at " + t.path("dangling").string() + hint},
      {t.path("caf\xe9"), "init binary not found at " + t.path("caf\xEF\xBF\xBD").string() + hint},
      // A regular file that no one can read, root included.
      {"/proc/self/clear_refs", "failed to read init binary /proc/self/clear_refs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    BuildConfig config = config_for("6.1", Backend::Toybox, HostRoot(t.root()));
    config.cli.init_bin = c.init_bin;
    ArchiveBuilder archive(0);
    const auto result = testing::apply_stage(InitBinaryModule(), config, archive);
    const std::string chain = error_chain(result);
    EXPECT_EQ(chain.substr(0, c.want_prefix.size()), c.want_prefix);
    // A wanted text ending in ": " leaves the system's reason open, which can differ with the user
    // who runs the test; the other cases must match to the end.
    if (c.want_prefix.ends_with(": ")) {
      EXPECT_NE(chain.find(" (os error "), std::string::npos) << chain;
    } else {
      EXPECT_EQ(chain, c.want_prefix);
    }
    // A failed stage must leave the archive without entries.
    EXPECT_TRUE(archive.entries().empty());
  }
}

}  // namespace
}  // namespace tovrel
