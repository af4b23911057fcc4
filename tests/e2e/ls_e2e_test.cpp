// The built tovrel-ls as a user runs it, on images made by tovrel's own writer and by the real
// cpio, xz and gzip programs: the listing, or the one error line, and the exit status.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "archive/archive_builder.h"
#include "archive/zstd_image.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::RunResult;
using testing::TempTree;
using testing::read_file;

class LsE2e : public ::testing::Test {
 protected:
  RunResult ls(std::vector<std::string> args) {
    args.insert(args.begin(), TOVREL_LS_BINARY);
    return testing::run_command(args, t_.root());
  }

  // Runs a shell command in the temp tree; the test fails if it does.
  void sh(const std::string& command) {
    const RunResult r = testing::run_command({"sh", "-c", command}, t_.root());
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
  }

  TempTree t_;
};

const std::string kTovrelNames = "bin\nbin/busybox\nbin/sh\ninit\n";

TEST_F(LsE2e, ListsImagesOrSaysWhatIsWrong) {
  ArchiveBuilder builder(1700000000);
  builder.add_dir("bin", 0755);
  builder.add_file("bin/busybox", 04755, "#!busybox\n");
  builder.add_symlink("bin/sh", "busybox", 0777);
  builder.add_file("init", 0700, "#!/bin/sh\n");
  ASSERT_OK(write_zstd_image(builder, t_.path("tovrel.img"), 19));
  const std::string tovrel_image = read_file(t_.path("tovrel.img"));

  // A tree archived by cpio, with every time set, compressed by xz (with the CRC32 check the
  // kernel verifies) and by gzip.
  t_.write("tree/etc/hostname", "box\n");
  t_.write("tree/usr/bin/tool", "#!/bin/sh\n", 0755);
  t_.symlink("tree/bin", "usr/bin");
  const std::string tree_names = "etc\netc/hostname\nusr\nusr/bin\nusr/bin/tool\nbin\n";
  sh("cd tree && find . -exec touch -h -d @1600000000 {} + && printf '" + tree_names +
     "' | cpio -o -H newc --quiet -R 0:0 > ../tree.cpio && cd .. && xz --check=crc32 -c tree.cpio > xz.img && "
     "gzip -c tree.cpio > gz.img");

  // An early archive of CPU microcode, uncompressed, in front of tovrel's image.
  t_.write("early/kernel/x86/microcode/GenuineIntel.bin", "microcode");
  sh("cd early && printf 'kernel\\nkernel/x86\\nkernel/x86/microcode\\nkernel/x86/microcode/GenuineIntel.bin\\n' | "
     "cpio -o -H newc --quiet -R 0:0 > ../early.cpio && cat ../early.cpio ../tovrel.img > ../early.img");
  const std::string early_names = "kernel\nkernel/x86\nkernel/x86/microcode\nkernel/x86/microcode/GenuineIntel.bin\n";

  t_.write("truncated.img", tovrel_image.substr(0, tovrel_image.size() / 2));
  std::string flipped = tovrel_image;
  flipped.back() ^= 0x01;  // the frame's content checksum
  t_.write("flipped.img", flipped);
  std::string bad_early = read_file(t_.path("early.img"));
  bad_early[120] = 'X';  // the magic of the second record, after "kernel"'s 120 bytes
  t_.write("bad-early.img", bad_early);
  t_.write("notes.txt", "hello\n");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> out;  // unchecked where the listing stops at no fixed entry
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"tovrel's own", {"tovrel.img"}, kTovrelNames, "", 0},
      {"tovrel's own, long",
       {"-l", "tovrel.img"},
       "drwxr-xr-x   2 0        0               0 2023-11-14 22:13:20 bin\n"
       "-rwsr-xr-x   1 0        0              10 2023-11-14 22:13:20 bin/busybox\n"
       "lrwxrwxrwx   1 0        0               7 2023-11-14 22:13:20 bin/sh -> busybox\n"
       "-rwx------   1 0        0              10 2023-11-14 22:13:20 init\n",
       "", 0},
      {"cpio and xz", {"xz.img"}, tree_names, "", 0},
      {"cpio and gzip", {"gz.img"}, tree_names, "", 0},
      {"early archive in front", {"early.img"}, early_names + kTovrelNames, "", 0},
      {"truncated", {"truncated.img"}, std::nullopt,
       "error: failed to list truncated.img: zstd data at offset 0: the image ends inside the compressed data\n", 1},
      {"flipped checksum byte", {"flipped.img"}, std::nullopt,
       "error: failed to list flipped.img: zstd data at offset 0: Restored data doesn't match checksum\n", 1},
      {"damaged early archive", {"bad-early.img"}, "kernel\n",
       "error: failed to list bad-early.img: record at offset 120: bad magic 'X70701'\n", 1},
      {"not an image", {"notes.txt"}, "",
       "error: failed to list notes.txt: not an initramfs image: no newc archive, zstd, xz or gzip data at offset 0\n",
       1},
      {"missing", {"-l", "missing.img"}, "", "error: failed to open missing.img: No such file or directory (os error 2)\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = ls(c.args);
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    } else {
      EXPECT_TRUE(kTovrelNames.starts_with(r.out)) << r.out;
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// The long listing says what `cpio -tv` says of the same archive, but for the time, which it
// writes in UTC as one column.
TEST_F(LsE2e, LongListingAgreesWithCpio) {
  if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  t_.write("tree/etc/hostname", "box\n");
  t_.write("tree/sbin/setuid", "#!/bin/sh\n", 04750);
  t_.mkdir("tree/tmp");
  t_.symlink("tree/lib", "usr/lib");
  sh("chmod 1777 tree/tmp && mknod tree/console c 5 1 && mkfifo tree/fifo && cd tree && "
     "find . -exec touch -h -d @1600000000 {} + && "
     "find . ! -name . | sed 's|^[.]/||' | sort | cpio -o -H newc --quiet -R 1000:100 | gzip > ../tree.img && "
     "gzip -dc ../tree.img | TZ=UTC cpio -tv --quiet --numeric-uid-gid > ../cpio.txt");
  const RunResult r = ls({"-l", "tree.img"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cpio = read_file(t_.path("cpio.txt"));

  const auto words = [](const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string word; in >> word;) w.push_back(word);
    return w;
  };
  std::istringstream ours(r.out), theirs(cpio);
  std::string our_line, their_line;
  size_t lines = 0;
  while (std::getline(ours, our_line) && std::getline(theirs, their_line)) {
    SCOPED_TRACE(their_line);
    auto a = words(our_line), b = words(their_line);
    // Ours: mode links uid gid size date time name...; cpio's: the date as three words instead of two.
    ASSERT_GE(a.size(), 7u);
    ASSERT_EQ(b.size(), a.size() + 1);
    const size_t date = a[0][0] == 'c' ? 6 : 5;  // a device's "5, 1" is two words
    EXPECT_EQ(a[date] + " " + a[date + 1], "2020-09-13 12:26:40");
    a.erase(a.begin() + static_cast<long>(date), a.begin() + static_cast<long>(date) + 2);
    b.erase(b.begin() + static_cast<long>(date), b.begin() + static_cast<long>(date) + 3);
    EXPECT_EQ(a, b);
    ++lines;
  }
  EXPECT_EQ(lines, 8u);  // console etc etc/hostname fifo lib sbin sbin/setuid tmp
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::count(cpio.begin(), cpio.end(), '\n'));
}

TEST_F(LsE2e, HelpAndUsageErrors) {
  const RunResult help = ls({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tovrel-ls"), std::string::npos);
  EXPECT_EQ(help.err, "");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.img", "b.img"}, {"-x", "a.img"}}) {
    const RunResult usage = ls(args);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("error: ")) << usage.err;
    EXPECT_NE(usage.err.find("Usage: tovrel-ls [OPTIONS] image"), std::string::npos) << usage.err;
  }
}

}  // namespace
}  // namespace tovrel
