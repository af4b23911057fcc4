// The built binary as a user runs it, in a private mount namespace with fixture trees bound over
// the host's /lib/modules, /usr/share/tovrel and /proc.

#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::HostBinds;
using testing::RunResult;
using testing::read_file;
using testing::TempTree;

// Every test gets its own fixture trees, and binds_ says which of them cover the host's paths. A
// test that needs more, such as a /proc, a umask or commands around the binary, sets it in binds_
// before calling run, which hands binds_ over as it then stands.
class DriverE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on with half a
    // fixture.
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    t_.write("modules/6.1.0/modules.dep", "");
    t_.write("share/init", "#!/bin/init\n", 0700);
    // Plain text is enough for the userland's program, since these tests pack and list it but do
    // not run it.
    t_.write("userland/bin/toybox", "toybox\n", 0755);
    t_.mkdir("share/backends");
    RunResult tar = testing::run_command({"tar", "-cJf", t_.path("share/backends/toybox.tar.xz").string(), "-C",
                                          t_.path("userland").string(), "bin"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    t_.mkdir("work");
    t_.mkdir("out");
    binds_.lib_modules = t_.path("modules");
    binds_.share_tovrel = t_.path("share");
  }

  // try_emplace leaves a value the caller gave for the backend directory alone and fills it in
  // otherwise. The map is taken by value, so the caller's copy does not change.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("TOVREL_BACKEND_DIR", t_.path("share/backends").string());
    return testing::run_tovrel(binds_, t_.path("work"), args, env);
  }

  // Directory order is unspecified, hence the sort. Comparing the whole list also shows a
  // temporary file left beside the image.
  std::vector<std::string> work_listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t_.path("work"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempTree t_;
  HostBinds binds_;
};

// With both switches an empty modules.dep is enough, and the root of the machine running the tests
// has no part in the result.
const std::vector<std::string> kQuiet = {"--no-default-modules", "--no-auto-root-modules"};

// The switches go after the test's own arguments, so an option such as --init-bin keeps its value
// next to it.
std::vector<std::string> args_with(std::vector<std::string> args) {
  args.insert(args.end(), kQuiet.begin(), kQuiet.end());
  return args;
}

TEST_F(DriverE2e, WritesOneChecksummedFrameWithItsSizePledged) {
  // A umask other than the common 022 tells the 0640 expected below from a fixed mode or from the
  // usual 0644.
  binds_.before = "umask 027";
  const RunResult r = run(args_with({"6.1.0"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote initramfs-linux-6.1.0.img (zstd level 22)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(work_listing(), std::vector<std::string>{"initramfs-linux-6.1.0.img"});

  const auto image = t_.path("work/initramfs-linux-6.1.0.img");
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask

  EXPECT_EQ(testing::run_command({"zstd", "-q", "-t", image.string()}).status, 0);
  const auto archive = testing::zstd_decompress(image);
  ASSERT_TRUE(archive);
  const std::string compressed = read_file(image);
  ZSTD_frameHeader header{};
  // Zero means the header was read in full; a positive result would ask for more input, and errors
  // come back as very large values.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, compressed.data(), compressed.size()), 0u);
  EXPECT_EQ(header.frameType, ZSTD_frame);
  EXPECT_TRUE(header.checksumFlag);
  EXPECT_EQ(header.frameContentSize, archive->size());
  // Level 22 by itself asks for a window of 128 MiB. Knowing the size beforehand lets zstd shrink
  // it, so unpacking a small archive does not need that much memory.
  EXPECT_LE(header.windowSize, archive->size());
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()), compressed.size());  // one frame

  const RunResult cpio = testing::run_command(
      {"sh", "-c", "zstd -dc '" + image.string() + "' | cpio -it --quiet"});
  ASSERT_EQ(cpio.status, 0) << cpio.err;
  for (const char* name : {"init", "etc/initramfs/kernel-version", "lib/modules/6.1.0", "tmp"}) {
    // The newline marks the end of the name: lib/modules/6.1.0/modules.dep alone does not satisfy
    // the search for lib/modules/6.1.0.
    EXPECT_NE(cpio.out.find(std::string(name) + "\n"), std::string::npos) << name;
  }

  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->back().name, "TRAILER!!!");
  // One time is used for the whole archive, the trailer included, even though the fixture files
  // have times of their own.
  for (const auto& record : *records) EXPECT_EQ(record.mtime, records->front().mtime);
  const auto by_name = testing::newc_by_name(*records);
  EXPECT_EQ(by_name.at("init").data, "#!/bin/init\n");
  // The host's init is 0700, yet the image's is 0755: its mode is set by the build and not copied.
  EXPECT_EQ(by_name.at("init").mode, 0100755u);
  EXPECT_EQ(by_name.at("etc/initramfs/backend").data, "toybox\n");
}

// Without a version on the command line the kernel is the running one, read from /proc, and
// detection reads the mount table there too (a tmpfs root needs no module).
TEST_F(DriverE2e, KernelVersionAndRootFromProc) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime reads its options and threads in the real /proc";
#endif
  // The file ends in a newline, as the kernel's does; the image name expected below shows that it
  // is trimmed.
  t_.write("proc/sys/kernel/osrelease", "6.1.0\n");
  // Major number 0 means that no block device stands behind the mount.
  t_.write("proc/self/mountinfo", "22 1 0:21 / / rw,relatime - tmpfs none rw\n");
  binds_.proc = t_.path("proc");
  // kQuiet is not used here because it would turn off the detection under test.
  const RunResult r = run({"--no-default-modules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote initramfs-linux-6.1.0.img (zstd level 22)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(work_listing(), std::vector<std::string>{"initramfs-linux-6.1.0.img"});
}

// An image that holds a file others may not read, or may not reach on the host, is written 0600,
// whatever the umask allows.
TEST_F(DriverE2e, AnImageHoldingAPrivateFileIsPrivate) {
  // An ordinary image comes out as 0644 under this umask, so a 0600 below can only come from the
  // private file.
  binds_.before = "umask 022";
  const struct Case {
    const char* name;
    int key_mode;
    unsigned want;
    // Defaults let the first rows leave these out and describe a key in directories open to all.
    int dir_mode = 0755;       // of the key's directory
    bool whole_dir = false;    // files = names the directory
    int parent_mode = 0755;    // of the directory above it
  } cases[] = {
      {"a key only its owner reads", 0600, 0600},
      {"a file all may read", 0644, 0644},
      // Others cannot get to a file in a directory they may not enter, whatever its mode.
      {"a file all may read in a directory only its owner enters", 0644, 0600, 0700},
      {"the whole directory only its owner enters", 0644, 0600, 0700, true},
      {"a directory others may list but not enter", 0644, 0600, 0744, true},
      {"a directory above it shut", 0644, 0600, 0755, true, 0750},
      {"a directory all enter but not list", 0644, 0644, 0711, true},
  };
  // The test's own directory is the owner's alone: let others through it, as through a host's /etc.
  ASSERT_EQ(::chmod(t_.root().c_str(), 0755), 0);
  // The last digit of a directory's mode decides: 0744 lets others list but not enter, so the
  // image is 0600, while 0711 lets them reach a file by name, so 0644 stands. In the 0750 row the
  // key's directory is open, but the one above it already stops them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting afresh keeps the modes of one row from reaching the next.
    std::filesystem::remove_all(t_.path("keys"));
    const auto key = t_.write("keys/dir/root.key", "key", c.key_mode);
    // chmod sets the exact mode, whatever umask the test itself runs under.
    ASSERT_EQ(::chmod(t_.path("keys/dir").c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod(t_.path("keys").c_str(), c.parent_mode), 0);
    const auto named = c.whole_dir ? t_.path("keys/dir") : key;
    const auto config = t_.write("private.conf", "files = " + named.string() + "\n");
    const RunResult r = run(args_with({"6.1.0"}), {{"TOVREL_CONFIG", config.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(::stat(t_.path("work/initramfs-linux-6.1.0.img").c_str(), &st), 0);
    // The image of the row before is still there when the next build runs. The second row wants
    // 0644 after a 0600 image, so the mode must come from the new contents and not from the file
    // being replaced.
    EXPECT_EQ(st.st_mode & 0777, c.want);
  }
}

TEST_F(DriverE2e, ErrorsLeaveAnEarlierImageUntouched) {
  t_.write("bad.conf", "backend = toybox\ncompression = 19\n");
  const std::string hint = " (install tovrel so the bundled init is present, or pass --init-bin <path>)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    bool remove_default_init;
    // Three rows give the whole line with its newline. The last stops before the system's error
    // text, which is not compared.
    std::string err_prefix;
  };
  // /proc/self/clear_refs exists but is made for writing only, so reading it fails even for root,
  // whom a file mode of 0000 would not stop.
  const Case cases[] = {
      {"missing module directory", args_with({"9.9"}), {}, false,
       "error: kernel modules directory not found: /lib/modules/9.9\n"},
      {"bad configuration", args_with({"6.1.0"}), {{"TOVREL_CONFIG", t_.path("bad.conf").string()}}, false,
       "error: failed to parse " + t_.path("bad.conf").string() + ": line 2: unsupported key 'compression'\n"},
      {"missing default init", args_with({"6.1.0"}), {}, true,
       "error: stage 'init-binary' failed: init binary not found at /usr/share/tovrel/init" + hint + "\n"},
      {"unreadable init", args_with({"6.1.0", "--init-bin", "/proc/self/clear_refs"}), {}, false,
       "error: stage 'init-binary' failed: failed to read init binary /proc/self/clear_refs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each row, so that every failure is measured against a known earlier image.
    t_.write("work/initramfs-linux-6.1.0.img", "the image that booted\n");
    if (c.remove_default_init) std::filesystem::remove(t_.path("share/init"));
    const RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
    // Together with the prefix this shows that the error is a single line with nothing before or
    // after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_file(t_.path("work/initramfs-linux-6.1.0.img")), "the image that booted\n");
    EXPECT_EQ(work_listing(), std::vector<std::string>{"initramfs-linux-6.1.0.img"});
    // Puts back the init that one row removes, so the rows do not depend on their order.
    t_.write("share/init", "#!/bin/init\n", 0700);
  }
}

TEST_F(DriverE2e, AFullDiskKeepsTheEarlierImage) {
  // An init that does not compress, on a working directory too small to hold it.
  std::string noise(1 << 20, '\0');
  // The fixed seed gives the same bytes on every run. They make 1 MiB of noise, four times the
  // 256k the working directory can hold, and compression cannot close that gap.
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  t_.write("big-init", noise);
  // After the mount the shell still stands in the directory underneath; cd resolves the path again
  // and steps onto the tmpfs. Without it the old image would be written below the mount.
  binds_.before = "mount -t tmpfs -o size=256k tmpfs . && cd . && printf old > initramfs-linux-6.1.0.img";
  // The tmpfs exists only in the private namespace, so the test cannot look into work afterwards.
  // These commands copy the evidence to out, which is not on the full disk, and ls -A also lists
  // hidden temporary files.
  binds_.after = "cat initramfs-linux-6.1.0.img > '" + t_.path("out/after").string() + "'; ls -A > '" +
                 t_.path("out/listing").string() + "'";
  const RunResult r = run(args_with({"6.1.0", "--init-bin", t_.path("big-init").string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: No space left on device (os error 28)\n");
  EXPECT_EQ(read_file(t_.path("out/after")), "old");
  EXPECT_EQ(read_file(t_.path("out/listing")), "initramfs-linux-6.1.0.img\n");
}

// Microcode on the host: the uncompressed early archive, then the one zstd frame, in one file;
// `microcode = no` leaves the early archive out.
TEST_F(DriverE2e, EarlyMicrocodeInFrontOfTheFrame) {
  t_.write("firmware/intel-ucode/06-55-04", "intel;");
  t_.write("firmware/amd-ucode/microcode_amd_fam19h.bin", "amd;");
  t_.write("no-microcode.conf", "microcode = no\n");
  binds_.firmware = t_.path("firmware");
  const auto image = t_.path("work/initramfs-linux-6.1.0.img");

  const RunResult r = run(args_with({"6.1.0"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes = read_file(image);
  // cpio stops at the first archive's trailer, so this lists the early archive alone and is not
  // disturbed by the compressed data after it.
  const RunResult early = testing::run_command({"cpio", "-it", "--quiet", "-I", image.string()});
  EXPECT_EQ(early.out, "kernel\nkernel/x86\nkernel/x86/microcode\nkernel/x86/microcode/AuthenticAMD.bin\n"
                       "kernel/x86/microcode/GenuineIntel.bin\n") << early.err;
  // These four bytes are the zstd frame magic. The early archive holds only short text from the
  // fixtures, so the first match is the real start of the frame.
  const size_t frame = bytes.find("\x28\xb5\x2f\xfd");
  ASSERT_NE(frame, std::string::npos);
  // The early archive is padded to a multiple of 512 bytes before the frame follows.
  EXPECT_EQ(frame % 512, 0u);
  const std::string tail = bytes.substr(frame);
  EXPECT_EQ(ZSTD_findFrameCompressedSize(tail.data(), tail.size()), tail.size());  // one frame to the end
  // tail counts bytes from 1 while find counts from 0: a frame at offset 1024 needs tail -c +1025.
  const RunResult listing = testing::run_command(
      {"sh", "-c", "tail -c +" + std::to_string(frame + 1) + " '" + image.string() + "' | zstd -dc | cpio -it --quiet"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("\ninit\n"), std::string::npos) << listing.out;

  const RunResult refused = run(args_with({"6.1.0"}), {{"TOVREL_CONFIG", t_.path("no-microcode.conf").string()}});
  ASSERT_EQ(refused.status, 0) << refused.err;
  // This run replaces the image made above; with the early archive left out, the magic must be at
  // offset 0.
  EXPECT_EQ(read_file(image).substr(0, 4), "\x28\xb5\x2f\xfd");
}

// With SOURCE_DATE_EPOCH every record carries its time and two runs give the same bytes; a value
// that is not whole seconds stops the build before anything is written.
TEST_F(DriverE2e, SourceDateEpochMakesTheImageReproducible) {
  const auto image = t_.path("work/initramfs-linux-6.1.0.img"), first = t_.path("out/first.img");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The init's file time differs between the runs; the image must not.
    std::filesystem::last_write_time(t_.path("share/init"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1000 * i));
    const RunResult r = run(args_with({"6.1.0"}), {{"SOURCE_DATE_EPOCH", "1700000000"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first image moves out of work, so the second run writes a file of its own to compare
    // with. Both paths lie in the same temporary tree.
    if (i == 0) std::filesystem::rename(image, first);
  }
  EXPECT_EQ(read_file(first), read_file(image));
  const auto archive = testing::zstd_decompress(first);
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  // Guards the loop below, which would pass without checking anything on an empty list.
  EXPECT_GT(records->size(), 10u);
  for (const auto& record : *records) EXPECT_EQ(record.mtime, 1700000000u) << record.name;

  t_.write("work/initramfs-linux-6.1.0.img", "the image that booted\n");
  // The value begins with digits, so a parser that stopped at the first dash would take it as 2023
  // seconds.
  const RunResult bad = run(args_with({"6.1.0"}), {{"SOURCE_DATE_EPOCH", "2023-11-14"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "error: invalid SOURCE_DATE_EPOCH '2023-11-14': expected whole seconds since 1970-01-01 00:00:00 UTC, "
            "as `date +%s` prints them\n");
  EXPECT_EQ(read_file(image), "the image that booted\n");
}

TEST_F(DriverE2e, HelpAndUsageErrors) {
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tovrel"), std::string::npos);
  EXPECT_EQ(help.err, "");
  // Giving the option twice is a usage error with status 2, apart from the status 1 of a build
  // that fails. The message must point the user to --help.
  const RunResult usage = run({"--init-bin", "a", "--init-bin", "b"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("--help"), std::string::npos);
  // SetUp leaves work empty, so this covers both runs: neither wrote an image.
  EXPECT_TRUE(work_listing().empty());
}

}  // namespace
}  // namespace tovrel
