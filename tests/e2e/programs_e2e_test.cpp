// The built binary adds programs of this machine's own root, named in the configuration file or
// brought by the storage layers: unpacked by cpio, the image runs them under chroot, and holds no
// more of the host than they need, as ldd, the oracle here, finds it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "support/elf_fixtures.h"
#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempTree;

// The host paths ldd names for `program` (the loader included), each with the end of its chain
// of links taken in the image's terms, where every directory is a real one.
void add_ldd_paths(const std::string& program, std::set<std::string>& paths) {
  const RunResult ldd = testing::run_command({"ldd", program});
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  std::istringstream lines(ldd.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    std::string path;
    if (w.size() >= 3 && w[1] == "=>" && w[2].starts_with('/')) path = w[2];
    if (!w.empty() && w[0].starts_with('/')) path = w[0];
    for (int hop = 0; !path.empty() && hop < 10; ++hop) {
      paths.insert(fs::path(path).relative_path().lexically_normal().string());
      std::error_code ec;
      const fs::path target = fs::read_symlink(path, ec);
      if (ec) break;
      path = (target.is_absolute() ? target : fs::path(path).parent_path() / target).lexically_normal().string();
    }
  }
}

// libgcc_s.so.1 as the image holds it, which glibc opens without naming it.
void add_gcc_s(std::set<std::string>& paths) {
  for (const auto& dir : {"lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"}) {
    if (fs::exists(fs::path("/") / dir / "libgcc_s.so.1")) {
      paths.insert(std::string(dir) + "/libgcc_s.so.1");
      return;
    }
  }
}

// The image's paths other than directories.
std::set<std::string> held_paths(const fs::path& image) {
  std::set<std::string> held;
  const auto archive = testing::zstd_decompress(image);
  EXPECT_TRUE(archive);
  if (!archive) return held;
  const auto records = testing::read_newc(*archive);
  EXPECT_TRUE(records);
  if (!records) return held;
  for (const auto& [name, record] : testing::newc_by_name(*records)) {
    if ((record.mode & 0170000) != 0040000) held.insert(name);
  }
  return held;
}

// A fixture tree for one run of the binary: an empty kernel, a stand-in init and an empty userland.
void lay_tree(const TempTree& t) {
  t.write("modules/6.1.0/modules.dep", "");
  t.write("share/init", "#!/bin/init\n", 0700);
  t.mkdir("userland");
  t.mkdir("share/backends");
  ASSERT_EQ(testing::run_command({"tar", "-cJf", t.path("share/backends/toybox.tar.xz").string(), "-C",
                                  t.path("userland").string(), "."})
                .status,
            0);
  t.mkdir("work");
  t.mkdir("image");
}

RunResult build_and_unpack(const TempTree& t, const std::string& config) {
  t.write("tovrel.conf", config);
  testing::HostBinds binds;
  binds.lib_modules = t.path("modules");
  binds.share_tovrel = t.path("share");
  const RunResult r = testing::run_tovrel(binds, t.path("work"), {"6.1.0", "--no-default-modules", "--no-auto-root-modules"},
                                          {{"TOVREL_CONFIG", t.path("tovrel.conf").string()},
                                           {"TOVREL_BACKEND_DIR", t.path("share/backends").string()}});
  if (r.status != 0) return r;
  return testing::run_command({"sh", "-c", "zstd -qdc '" + t.path("work/initramfs-linux-6.1.0.img").string() +
                                               "' | cpio -idm --quiet --no-absolute-filenames"},
                              t.path("image"));
}

// The tree's userland archive made again from what its userland directory holds now.
void pack_userland(const TempTree& t) {
  ASSERT_EQ(testing::run_command({"tar", "-cJf", t.path("share/backends/toybox.tar.xz").string(), "-C",
                                  t.path("userland").string(), "."})
                .status,
            0);
}

// This machine's /bin/sh with what it needs: sh -> dash, the link kept.
void add_shell(std::set<std::string>& expected) {
  expected.insert("bin/sh");
  expected.insert(fs::path("bin" / fs::read_symlink("/bin/sh")).lexically_normal().string());
  add_ldd_paths("/bin/sh", expected);
}

TEST(ProgramsE2e, ProgramsOfThisMachineRunInTheImageWithNothingElseFromTheHost) {
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  TempTree t;
  lay_tree(t);
  const RunResult built = build_and_unpack(t, "programs = /bin/sh /usr/bin/xz\n");
  ASSERT_EQ(built.status, 0) << built.err;
  const RunResult run = testing::run_command(
      {"chroot", t.path("image").string(), "/bin/sh", "-c", "echo through xz | /usr/bin/xz | /usr/bin/xz -d"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "through xz\n");

  std::set<std::string> expected = {"init", "etc/initramfs/kernel-version", "etc/initramfs/backend",
                                    "etc/initramfs/modules.load", "usr/bin/xz"};
  add_shell(expected);
  add_ldd_paths("/usr/bin/xz", expected);
  add_gcc_s(expected);
  EXPECT_EQ(held_paths(t.path("work/initramfs-linux-6.1.0.img")), expected);
}

// The file at `path` in the tree at `root`, its links followed inside the tree (an absolute
// target names a path in it), its directories real ones.
std::string read_in_root(const fs::path& root, std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    const fs::path at = root / fs::path(path).relative_path();
    if (!fs::is_symlink(at)) return testing::read_file(at);
    const fs::path target = fs::read_symlink(at);
    path = (target.is_absolute() ? target : fs::path(path).parent_path() / target).lexically_normal().string();
  }
  ADD_FAILURE() << "too many links from " << path;
  return {};
}

// A userland carrying a C library, a libm and a loader of its own (made ones that could run
// nothing): a host program brings this machine's, which replace them, and runs in the image; the
// userland's library that this machine lacks stays.
TEST(ProgramsE2e, TheHostsCLibraryReplacesTheUserlands) {
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  TempTree t;
  lay_tree(t);
  testing::ElfCompiler cc;
  const std::map<std::string, std::string> userland = {
      {"lib64/ld-linux-x86-64.so.2", cc.shared_object("ld-linux-x86-64.so.2")},
      {"lib/x86_64-linux-gnu/libc.so.6", cc.shared_object("libc.so.6")},
      {"lib/x86_64-linux-gnu/libm.so.6", cc.shared_object("libm.so.6")},
      {"lib/x86_64-linux-gnu/libtovrel-userland.so.1", cc.shared_object("libtovrel-userland.so.1")},
  };
  for (const auto& [path, bytes] : userland) t.write("userland/" + path, bytes, 0755);
  pack_userland(t);
  const RunResult built = build_and_unpack(t, "programs = /usr/bin/xz\n");
  ASSERT_EQ(built.status, 0) << built.err;
  const RunResult run = testing::run_command({"chroot", t.path("image").string(), "/usr/bin/xz", "--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& [path, bytes] : userland) {
    SCOPED_TRACE(path);
    const std::string held = testing::read_file(t.path("image") / path);
    if (path.find("userland") != std::string::npos) {
      EXPECT_TRUE(held == bytes) << "the userland's own library changed";
    } else {
      EXPECT_TRUE(read_in_root(t.path("image"), path) == testing::read_file(fs::path("/") / path))
          << "not this machine's file";
    }
  }
}

// A userland program built against a newer library than the one the userland carries stops the
// build with one line naming the program, the version and the library, and no image is written.
TEST(ProgramsE2e, AMissingSymbolVersionStopsTheBuild) {
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  TempTree t;
  lay_tree(t);
  testing::ElfCompiler cc;
  const std::string old_library = cc.versioned_object("libtovrel-v.so.1", {"TOVREL_1.0"});
  cc.versioned_object("libtovrel-v.so.1", {"TOVREL_1.0", "TOVREL_2.0"});
  t.write("userland/bin/tool",
          cc.program_calling("/lib64/ld-linux-x86-64.so.2", {cc.made("libtovrel-v.so.1")},
                             {testing::version_symbol("TOVREL_2.0")}),
          0755);
  t.write("userland/lib/x86_64-linux-gnu/libtovrel-v.so.1", old_library);
  pack_userland(t);
  const RunResult built = build_and_unpack(t, "# the userland alone\n");
  EXPECT_EQ(built.status, 1);
  EXPECT_EQ(built.err,
            "error: bin/tool needs TOVREL_2.0 from libtovrel-v.so.1, which the image's "
            "lib/x86_64-linux-gnu/libtovrel-v.so.1 does not provide\n");
  EXPECT_FALSE(fs::exists(t.path("work/initramfs-linux-6.1.0.img")));
}

// The storage layers alone bring this machine's cryptsetup, lvm and mdadm, each at the host path
// the init looks for it at, and each runs in the image.
TEST(ProgramsE2e, StorageLayersBringThisMachinesPrograms) {
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"cryptsetup", {"--version"}}, {"lvm", {"version"}}, {"mdadm", {"--version"}}};
  std::set<std::string> expected = {"init", "etc/initramfs/kernel-version", "etc/initramfs/backend",
                                    "etc/initramfs/modules.load", "etc/initramfs/storage", "etc/lvm/lvm.conf"};
  std::vector<std::string> paths;
  for (const auto& [name, args] : programs) {
    // Looked for as the build and the init look for it.
    std::string found;
    for (const auto* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
      if (found.empty() && fs::is_regular_file(fs::path(dir) / name)) found = std::string(dir) + "/" + name;
    }
    if (found.empty()) GTEST_SKIP() << "this machine has no " << name << " (scripts/setup installs it)";
    paths.push_back(found);
    expected.insert(found.substr(1));
    add_ldd_paths(found, expected);
  }
  if (fs::is_regular_file("/etc/mdadm/mdadm.conf")) expected.insert("etc/mdadm/mdadm.conf");
  // The rest of this machine's LVM configuration, and lvm's checkers when it has them.
  if (fs::is_regular_file("/etc/lvm/lvmlocal.conf")) expected.insert("etc/lvm/lvmlocal.conf");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/etc/lvm/profile", ec)) {
    if (entry.path().extension() == ".profile" && entry.is_regular_file()) expected.insert(entry.path().relative_path());
  }
  // mdmon where mdadm starts it from.
  if (fs::is_regular_file("/sbin/mdmon")) {
    expected.insert("sbin/mdmon");
    add_ldd_paths("/sbin/mdmon", expected);
  }
  for (const auto* checker : {"/usr/sbin/thin_check", "/usr/sbin/cache_check"}) {
    if (!fs::is_regular_file(checker)) continue;
    expected.insert(std::string(checker + 1));
    expected.insert(fs::canonical(checker).relative_path());
    add_ldd_paths(checker, expected);
  }
  // The tree's userland has no shell: the rescue shell is this machine's.
  add_shell(expected);
  add_gcc_s(expected);

  TempTree t;
  lay_tree(t);
  // No console keymap, which a machine with console-setup would bring.
  const RunResult built = build_and_unpack(t, "storage = luks lvm md\nkeymap = none\n");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(held_paths(t.path("work/initramfs-linux-6.1.0.img")), expected);
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::vector<std::string> argv = {"chroot", t.path("image").string(), paths[i]};
    argv.insert(argv.end(), programs[i].second.begin(), programs[i].second.end());
    const RunResult run = testing::run_command(argv);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
}

}  // namespace
}  // namespace tovrel
