// The built binary adds programs of this machine's own root, named in the configuration file:
// unpacked by cpio, the image runs them under chroot, and holds no more of the host than they
// need, as ldd, the oracle here, finds it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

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

TEST(ProgramsE2e, ProgramsOfThisMachineRunInTheImageWithNothingElseFromTheHost) {
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  TempTree t;
  t.write("modules/6.1.0/modules.dep", "");
  t.write("share/init", "#!/bin/init\n", 0700);
  t.mkdir("userland");
  t.mkdir("share/backends");
  ASSERT_EQ(testing::run_command({"tar", "-cJf", t.path("share/backends/toybox.tar.xz").string(), "-C",
                                  t.path("userland").string(), "."})
                .status,
            0);
  t.write("tovrel.conf", "programs = /bin/sh /usr/bin/xz\n");
  t.mkdir("work");
  testing::HostBinds binds;
  binds.lib_modules = t.path("modules");
  binds.share_tovrel = t.path("share");
  const RunResult r = testing::run_tovrel(binds, t.path("work"), {"6.1.0", "--no-default-modules", "--no-auto-root-modules"},
                                          {{"TOVREL_CONFIG", t.path("tovrel.conf").string()},
                                           {"TOVREL_BACKEND_DIR", t.path("share/backends").string()}});
  ASSERT_EQ(r.status, 0) << r.err;

  const fs::path image = t.path("work/initramfs-linux-6.1.0.img");
  t.mkdir("image");
  const RunResult cpio = testing::run_command(
      {"sh", "-c", "zstd -qdc '" + image.string() + "' | cpio -idm --quiet --no-absolute-filenames"}, t.path("image"));
  ASSERT_EQ(cpio.status, 0) << cpio.err;
  const RunResult run = testing::run_command(
      {"chroot", t.path("image").string(), "/bin/sh", "-c", "echo through xz | /usr/bin/xz | /usr/bin/xz -d"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "through xz\n");

  std::set<std::string> expected = {"init", "etc/initramfs/kernel-version", "etc/initramfs/backend",
                                    "etc/initramfs/modules.load", "bin/sh", "usr/bin/xz"};
  add_ldd_paths("/bin/sh", expected);
  add_ldd_paths("/usr/bin/xz", expected);
  // sh -> dash, and libgcc_s.so.1 that glibc opens without naming it.
  expected.insert(fs::path("bin" / fs::read_symlink("/bin/sh")).lexically_normal().string());
  for (const auto& dir : {"lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"}) {
    if (fs::exists(fs::path("/") / dir / "libgcc_s.so.1")) {
      expected.insert(std::string(dir) + "/libgcc_s.so.1");
      break;
    }
  }
  const auto archive = testing::zstd_decompress(image);
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  std::set<std::string> held;
  for (const auto& [name, record] : testing::newc_by_name(*records)) {
    if ((record.mode & 0170000) != 0040000) held.insert(name);
  }
  EXPECT_EQ(held, expected);
}

}  // namespace
}  // namespace tovrel
