// The built binary with real userlands: toybox.tar.xz made from Debian's toybox package by
// scripts/make-toybox-backend, and an sbase.tar.xz made here by GNU tar from programs of this
// machine, chosen through the configuration file. GNU tar extracts each archive and cpio extracts
// the image; the image's tree must hold the archive's, and a program in it must run under chroot.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::read_file;
using testing::TempTree;

class BackendE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    t_.write("modules/6.1.0/modules.dep", "");
    t_.write("share/init", "#!/bin/sh\n", 0755);
    t_.mkdir("work");
    binds_.lib_modules = t_.path("modules");
    binds_.share_tovrel = t_.path("share");
  }

  // Runs the binary, then unpacks the image with cpio into "image/"; returns the image's records.
  std::map<std::string, testing::NewcRecord> build(std::map<std::string, std::optional<std::string>> env) {
    const RunResult r = testing::run_tovrel(binds_, t_.path("work"), {"6.1.0", "--no-default-modules",
                                                                      "--no-auto-root-modules"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote initramfs-linux-6.1.0.img (zstd level 22)\n");
    const fs::path image = t_.path("work/initramfs-linux-6.1.0.img");
    t_.mkdir("image");
    const RunResult cpio = testing::run_command(
        {"sh", "-c", "zstd -qdc '" + image.string() + "' | cpio -idm --quiet --no-absolute-filenames"},
        t_.path("image"));
    EXPECT_EQ(cpio.status, 0) << cpio.err;
    const auto archive = testing::zstd_decompress(image);
    if (!archive) return {};
    const auto records = testing::read_newc(*archive);
    return records ? testing::newc_by_name(*records) : std::map<std::string, testing::NewcRecord>{};
  }

  // Every file and symlink GNU tar extracts from `xz` is in the image with its mode and contents
  // or target, and every directory is a directory there. The userlands here have no shell, so the
  // host's /bin/sh comes along, and with it the host's loader and libraries, which replace the
  // userland's: a path under lib or lib64 that this machine has holds this machine's file or link
  // there. Returns how many paths were compared.
  size_t expect_image_holds(const fs::path& xz, const std::map<std::string, testing::NewcRecord>& records) {
    t_.mkdir("extracted");
    const RunResult tar = testing::run_command({"tar", "-xpJf", xz.string(), "-C", t_.path("extracted").string()});
    EXPECT_EQ(tar.status, 0) << tar.err;
    size_t compared = 0;
    for (const auto& item : fs::recursive_directory_iterator(t_.path("extracted"))) {
      const std::string rel = item.path().lexically_relative(t_.path("extracted")).string();
      SCOPED_TRACE(rel);
      const auto record = records.find(rel);
      if (record == records.end()) {
        ADD_FAILURE() << "missing from the image";
        continue;
      }
      const fs::path host = fs::path("/") / rel;
      const bool host_library = (rel.starts_with("lib/") || rel.starts_with("lib64/")) && !item.is_directory() &&
                                fs::exists(fs::symlink_status(host));
      expect_record_is(record->second, host_library ? host : item.path());
      ++compared;
    }
    return compared;
  }

  // The record has the type, mode and contents or target of the file at `path`.
  static void expect_record_is(const testing::NewcRecord& record, const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    const uint32_t type = record.mode & 0170000;
    // Contents are compared without printing them: they may be whole binaries.
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(type, 0040000u);
    } else if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(record.mode, 0120000u | (st.st_mode & 07777));
      EXPECT_TRUE(type == 0120000u && record.data == fs::read_symlink(path).string()) << "target differs";
    } else {
      EXPECT_EQ(record.mode, 0100000u | (st.st_mode & 07777));
      EXPECT_TRUE(record.data == read_file(path)) << "contents differ";
    }
  }

  // The image's own userland runs: `program args...` under chroot into the unpacked image.
  void expect_runs_in_image(const std::vector<std::string>& command, const std::string& want) {
    std::vector<std::string> argv = {"chroot", t_.path("image").string()};
    argv.insert(argv.end(), command.begin(), command.end());
    const RunResult r = testing::run_command(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }

  TempTree t_;
  testing::HostBinds binds_;
};

TEST_F(BackendE2e, ToyboxFromDebiansPackageAtTheInstalledPath) {
  // The build makes the archive; a build without it (the sanitizer build) makes one here.
  fs::path made = fs::path(TOVREL_BINARY).parent_path() / "backends/toybox.tar.xz";
  if (!fs::exists(made)) {
    made = t_.path("made/toybox.tar.xz");
    const RunResult r =
        testing::run_command({fs::path(TOVREL_SOURCE_DIR) / "scripts/make-toybox-backend", made.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  t_.mkdir("share/backends");
  fs::copy_file(made, t_.path("share/backends/toybox.tar.xz"));

  // No TOVREL_BACKEND_DIR: the archive is read from /usr/share/tovrel/backends.
  const auto records = build({{"TOVREL_BACKEND_DIR", std::nullopt}});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.at("etc/initramfs/backend").data, "toybox\n");
  EXPECT_GT(expect_image_holds(made, records), 100u);  // toybox, its libraries and its applet links
  EXPECT_TRUE(records.at("bin/cat").data == "toybox");
  expect_runs_in_image({"/bin/echo", "from", "toybox"}, "from toybox\n");
}

TEST_F(BackendE2e, SbaseOfOurOwnMakingChosenInTheConfigurationFile) {
  // sbase's layout: one program per tool under usr/bin, and bin a symlink to it, which replaces
  // the base layout's bin directory. The programs are this machine's, with what ldd says they need.
  const fs::path root = t_.mkdir("sbase-root");
  fs::create_directories(root / "usr/bin");
  const RunResult copy = testing::run_command(
      {"sh", "-c",
       "set -e; cp -L /usr/bin/echo /usr/bin/cat usr/bin/; "
       "for lib in $(ldd usr/bin/echo usr/bin/cat | awk '/=> \\// {print $3} /^\\t\\// {print $1}' | sort -u); do "
       "mkdir -p \".$(dirname $lib)\"; cp -L $lib \".$lib\"; done; ln -s usr/bin bin"},
      root);
  ASSERT_EQ(copy.status, 0) << copy.err;
  t_.mkdir("backends");
  const fs::path xz = t_.path("backends/sbase.tar.xz");
  const RunResult tar = testing::run_command(
      {"tar", "--format=pax", "--owner=0", "--group=0", "-cJf", xz.string(), "-C", root.string(), "."});
  ASSERT_EQ(tar.status, 0) << tar.err;
  t_.write("tovrel.conf", "# userland\nbackend = sbase\n");

  const auto records =
      build({{"TOVREL_BACKEND_DIR", t_.path("backends").string()}, {"TOVREL_CONFIG", t_.path("tovrel.conf").string()}});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.at("etc/initramfs/backend").data, "sbase\n");
  EXPECT_EQ(records.at("bin").mode, 0120777u);
  expect_image_holds(xz, records);
  expect_runs_in_image({"/bin/echo", "from", "sbase"}, "from sbase\n");
  t_.write("image/etc/motd", "hello\n");
  expect_runs_in_image({"/bin/cat", "/etc/motd"}, "hello\n");
}

}  // namespace
}  // namespace tovrel
