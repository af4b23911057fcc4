// One release's C library per image, with real Debian releases: the toybox userland made from one
// release's package and libraries, and a host root holding another release's libc6 and dash
// (tests/e2e/prepare-release-fixtures, through TOVREL_RELEASE_FIXTURES). The userland, the
// host's programs and the check of their symbol versions run as a build runs them; the image's
// files, written out, run under chroot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "programs/library_search.h"
#include "stages/programs_stage.h"
#include "programs/symbol_versions.h"
#include "stages/backend_tools.h"
#include "support/process.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

class ReleaseLibcE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TOVREL_RELEASE_FIXTURES");
    if (!dir) {
      GTEST_SKIP() << "TOVREL_RELEASE_FIXTURES is not set: run tests/e2e/prepare-release-fixtures and pass the "
                      "directory it prints";
    }
    fixtures_ = dir;
  }

  // The userland of `userland`'s release and the dash of `host`'s, as the stages add them, then
  // the check of the finished image.
  Result<void> build(const std::string& userland, const std::string& host, ArchiveBuilder& archive) const {
    BuildConfig config;
    config.host = HostRoot(fixtures_ / (host + "-host"));
    config.backend_dir = fixtures_ / ("toybox-" + userland);
    config.programs = {"/bin/dash"};
    if (auto r = testing::apply_stage(BackendToolsModule(), config, archive); !r) return r;
    if (auto r = testing::apply_stage(ProgramsModule(), config, archive); !r) return r;
    return check_symbol_versions(archive, ld_so_conf_dirs(config.host));
  }

  fs::path fixtures_;
};

// The image's entries as files under `dir`.
void write_out(const ArchiveBuilder& archive, const testing::TempTree& dir) {
  for (const auto& [path, entry] : archive.entries()) {
    if (std::holds_alternative<Directory>(entry)) {
      dir.mkdir(path);
    } else if (const auto* file = std::get_if<File>(&entry)) {
      dir.write(path, file->data, file->mode);
    } else {
      dir.symlink(path, std::get<Symlink>(entry).target);
    }
  }
}

// Debian 12's toybox on a Debian 13 host: the image's loader and glibc are the host's, its libm
// too, and toybox runs with them, as the host's dash does.
TEST_F(ReleaseLibcE2e, AnOlderUserlandRunsWithTheHostsNewerCLibrary) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  ArchiveBuilder archive(0);
  ASSERT_OK(build("bookworm", "trixie", archive));
  testing::TempTree image;
  write_out(archive, image);
  const fs::path host = fixtures_ / "trixie-host";
  for (const auto* library :
       {"lib/x86_64-linux-gnu/libc.so.6", "lib/x86_64-linux-gnu/libm.so.6", "lib64/ld-linux-x86-64.so.2"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(testing::read_file(image.path(library)), testing::read_file(host / library));
  }
  const auto echo = testing::run_command({"chroot", image.root().string(), "/bin/echo", "works"});
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_EQ(echo.out, "works\n");
  const auto dash = testing::run_command({"chroot", image.root().string(), "/bin/dash", "-c", "echo $((6 * 7))"});
  EXPECT_EQ(dash.out, "42\n") << dash.err;
}

// Debian 13's toybox on a Debian 12 host: the host's glibc replaces the userland's, and the
// userland's libcrypt, which the host root lacks, was built against a newer glibc than it.
TEST_F(ReleaseLibcE2e, ANewerUserlandOnAnOlderHostStopsTheBuild) {
  ArchiveBuilder archive(0);
  EXPECT_EQ(error_chain(build("trixie", "bookworm", archive)),
            "lib/x86_64-linux-gnu/libcrypt.so.1 needs GLIBC_2.38 from libc.so.6, which the image's "
            "lib/x86_64-linux-gnu/libc.so.6 does not provide");
}

}  // namespace
}  // namespace tovrel
