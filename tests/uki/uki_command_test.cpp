// tovrel-uki's parts from the host, read from fixture trees, and whole runs of make_uki on them:
// what goes into the image, and the errors that leave OUTPUT as it was.

#include "uki/uki_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

#include "driver/driver.h"
#include "support/backend_archive.h"
#include "support/result.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "uki/pe_image.h"
#include "uki/uki_inputs.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempTree;
using testing::read_file;

// An unset optional means the file is not written at all, while "\n" means the file is there but
// blank; the two must give different results.
struct CmdlineCase {
  const char* name;
  std::optional<std::string> etc_kernel_cmdline, proc_cmdline;
  std::string expected;  // or the error
};

TEST(UkiInputs, CommandLineFromEtcKernelElseTheRunningKernelsWithoutLoaderWords) {
  // Presence decides, not content: a blank /etc/kernel/cmdline gives "" even though /proc/cmdline
  // offers root=/dev/sda. The words dropped from /proc/cmdline must match exactly from their start
  // up to the '=', so BOOT_IMAGES=x, rd.initrd=z and a bare initrd stay.
  const CmdlineCase cases[] = {
      {"/etc/kernel/cmdline, its lines and runs of spaces joined", "root=/dev/vda  ro\n\tquiet\n",
       "BOOT_IMAGE=/vmlinuz root=/dev/sda", "root=/dev/vda ro quiet"},
      {"an empty /etc/kernel/cmdline is an empty command line", "\n", "root=/dev/sda", ""},
      {"/proc/cmdline without BOOT_IMAGE= and initrd=", std::nullopt,
       "BOOT_IMAGE=/boot/vmlinuz-6.1 root=UUID=1234 ro initrd=\\initrd.img quiet\n", "root=UUID=1234 ro quiet"},
      {"near misses stay", std::nullopt, "BOOT_IMAGES=x myinitrd=1 boot_image=y initrd rd.initrd=z\n",
       "BOOT_IMAGES=x myinitrd=1 boot_image=y initrd rd.initrd=z"},
      {"neither", std::nullopt, std::nullopt,
       "no kernel command line: /etc/kernel/cmdline is missing and /proc/cmdline cannot be read: "
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so a file written for one case cannot stand in for a file the next
    // one wants missing.
    TempTree t;
    if (c.etc_kernel_cmdline) t.write("etc/kernel/cmdline", *c.etc_kernel_cmdline);
    if (c.proc_cmdline) t.write("proc/cmdline", *c.proc_cmdline);
    const auto cmdline = default_cmdline(HostRoot(t.root()));
    // The value and the error chain share one column, so a case that fails where it should succeed
    // shows its error text in the mismatch.
    EXPECT_EQ(cmdline ? *cmdline : cmdline.error().chain(), c.expected);
  }
}

TEST(UkiInputs, OsReleaseFromEtcElseUsrLibFollowingLinksInsideTheRoot) {
  TempTree t;
  // One HostRoot serves the whole test although the files under it change, so each call has to
  // look at the tree afresh.
  const HostRoot host(t.root());
  EXPECT_EQ(error_chain(default_os_release(host)), "no os-release: neither /etc/os-release nor /usr/lib/os-release is there");
  t.write("usr/lib/os-release", "ID=debian\n");
  EXPECT_EQ(default_os_release(host).value_or(""), "ID=debian\n");
  // Debian's /etc/os-release is a link; an absolute one must not leave the root.
  t.symlink("etc/os-release", "/usr/lib/os-release");
  // The new content tells this read from the one before, and from the os-release of the machine
  // running the test, which a link followed out of the root would reach.
  t.write("usr/lib/os-release", "ID=linked\n");
  EXPECT_EQ(default_os_release(host).value_or(""), "ID=linked\n");
  // The link has to go first: a write that followed it would land on the machine's own
  // /usr/lib/os-release. The file it pointed to in the tree still says ID=linked, so reading
  // ID=etc shows that /etc comes first.
  fs::remove(t.path("etc/os-release"));
  t.write("etc/os-release", "ID=etc\n");
  EXPECT_EQ(default_os_release(host).value_or(""), "ID=etc\n");
}

// A stub objdump and the firmware take as an EFI application: PE32+ with one .text section.
std::string small_stub() {
  // 0x400 bytes of headers and 0x200 bytes of .text data make up 0x600. Fields that are not set
  // below stay zero.
  std::string b(0x600, '\0');
  // Writes the low n bytes of v at offset at, lowest byte first, as PE wants them: put(0x44,
  // 0x8664, 2) stores 64 86.
  const auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
  };
  b.replace(0, 2, "MZ");
  // The DOS header's pointer to the PE signature. The offsets below follow from it: COFF header at
  // 0x44, optional header at 0x58.
  put(0x3c, 0x40, 4);
  // The length is given because a plain literal ends at its first NUL: two bytes would then
  // replace four and shift everything after them.
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  put(0x44, 0x8664, 2);
  put(0x46, 1, 2);
  // Size of the optional header: 112 fixed bytes and 16 data directories of 8 bytes make 240. It
  // puts the section table at 0x58 + 240 = 0x148, and the 16 set below at 0x58 + 108 has to agree
  // with it.
  put(0x54, 240, 2);
  put(0x58, 0x20b, 2);
  put(0x58 + 32, 0x1000, 4);
  put(0x58 + 36, 0x200, 4);
  put(0x58 + 56, 0x2000, 4);
  // The headers end at 0x400, where the data of .text starts. The one section header ends at
  // 0x170, which leaves 0x290 bytes, room for 16 more headers of 40 bytes.
  put(0x58 + 60, 0x400, 4);
  put(0x58 + 108, 16, 4);
  b.replace(0x148, 5, ".text");
  // The section's size in memory, 0x10, is smaller than its 0x200 bytes in the file, which are
  // rounded up to the file alignment.
  put(0x148 + 8, 0x10, 4);
  put(0x148 + 12, 0x1000, 4);
  put(0x148 + 16, 0x200, 4);
  put(0x148 + 20, 0x400, 4);
  return b;
}

// The new sections' contents by name, read back with the layout's own reader.
std::map<std::string, std::string> section_contents(const std::string& image) {
  std::map<std::string, std::string> out;
  const auto headers = parse_pe_headers(image);
  // An ASSERT_ macro cannot be used in a function that returns a value, so a bad image is recorded
  // as a failure here and gives an empty map.
  EXPECT_TRUE(headers.has_value());
  if (!headers) return out;
  for (const auto& s : headers->sections) {
    // Cut to the virtual size, since the raw size may include padding up to the file alignment,
    // which would break the exact comparisons. The stub's own .text is left out.
    if (s.name != ".text") out[s.name] = image.substr(s.raw_offset, s.virtual_size);
  }
  return out;
}

// Every test gets its own fixture object and so its own tree. The parts a host supplies lie under
// host/, while the initrd and the output lie beside it and are reached by full path.
class MakeUki : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("host/usr/lib/systemd/boot/efi/linuxx64.efi.stub", small_stub());
    t_.write("host/boot/vmlinuz-6.1.0", "the kernel");
    t_.write("host/etc/kernel/cmdline", "root=/dev/vda console=ttyS0\n");
    t_.write("host/usr/lib/os-release", "ID=debian\n");
    t_.write("initrd.img", "the initrd");
    // An earlier image with known content, so that a failed run can be shown to have left it
    // alone.
    t_.write("out/uki.efi", "old");
    cli_.kernel_version = "6.1.0";
    cli_.output = t_.path("out/uki.efi");
    cli_.initrd = t_.path("initrd.img");
  }

  HostRoot host() const { return HostRoot(t_.path("host")); }

  // The files in out/: only uki.efi, whatever happened.
  std::vector<std::string> out_listing() const {
    // Listing the directory also catches a temporary file left next to the output. The names are
    // sorted because directory iteration has no fixed order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t_.path("out"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempTree t_;
  UkiCli cli_;
};

TEST_F(MakeUki, TakesEachPartFromTheHostOrTheCommandLine) {
  ASSERT_OK(make_uki(cli_, host(), read_build_environment(), std::cerr));
  EXPECT_EQ(section_contents(read_file(cli_.output)),
            (std::map<std::string, std::string>{{".osrel", "ID=debian\n"},
                                                {".cmdline", "root=/dev/vda console=ttyS0"},
                                                {".initrd", "the initrd"},
                                                {".linux", "the kernel"}}));
  EXPECT_EQ(out_listing(), std::vector<std::string>{"uki.efi"});

  cli_.kernel = t_.write("other-kernel", "another kernel");
  cli_.os_release = t_.write("os-release", "ID=other\n");
  cli_.stub = t_.write("stub.efi", small_stub());
  cli_.cmdline = " root=LABEL=x   ro ";
  // Both stubs have the same bytes, so the image could not show which was used; with the host's
  // gone, the run succeeds only with the one from the command line.
  fs::remove(t_.path("host/usr/lib/systemd/boot/efi/linuxx64.efi.stub"));
  ASSERT_OK(make_uki(cli_, host(), read_build_environment(), std::cerr));
  EXPECT_EQ(section_contents(read_file(cli_.output)),
            (std::map<std::string, std::string>{{".osrel", "ID=other\n"},
                                                {".cmdline", "root=LABEL=x ro"},
                                                {".initrd", "the initrd"},
                                                {".linux", "another kernel"}}));

  // An empty command line leaves the section out: the stub then takes the boot loader's.
  cli_.cmdline.reset();
  cli_.cmdline_file = t_.write("cmdline", "\n");
  ASSERT_OK(make_uki(cli_, host(), read_build_environment(), std::cerr));
  EXPECT_FALSE(section_contents(read_file(cli_.output)).contains(".cmdline"));
}

// Without --initrd the image is made as `tovrel KVER` makes it, from the host's module tree, init
// and userland, in a temporary directory that goes away.
TEST_F(MakeUki, BuildsAFreshInitramfsImageWhenNoneIsGiven) {
  t_.write("host/lib/modules/6.1.0/modules.dep", "");
  t_.write("host/usr/share/tovrel/init", "#!/bin/init\n", 0755);
  // The root file system is a tmpfs here, so no disk stands behind it.
  t_.write("host/proc/self/mountinfo", "29 1 0:21 / / rw - tmpfs tmpfs rw\n");
  testing::write_minimal_backend(t_.path("backends"));
  t_.mkdir("tmp");
  // These are named variables so that they last until the end of the test, and they come before
  // read_build_environment() is called below.
  ScopedEnv backends("TOVREL_BACKEND_DIR", t_.path("backends").string());
  ScopedEnv config("TOVREL_CONFIG", t_.path("no-such.conf").string());
  ScopedEnv tmpdir("TMPDIR", t_.path("tmp").string());
  ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
  cli_.initrd.reset();
  ASSERT_OK(make_uki(cli_, host(), read_build_environment(), std::cerr));
  // The map is a temporary, so the string has to be copied out of it; a reference would dangle.
  // Were the section missing, [] would give "" and the check below would fail.
  const std::string initrd = section_contents(read_file(cli_.output))[".initrd"];
  // One zstd frame, as tovrel writes its images.
  EXPECT_EQ(initrd.substr(0, 4), "\x28\xb5\x2f\xfd");
  EXPECT_TRUE(fs::is_empty(t_.path("tmp")));
}

// arrange spoils one thing, in the tree or in the options, just before the run.
struct FailureCase {
  const char* name;
  std::function<void(const TempTree&, UkiCli&)> arrange;
  std::string error;
};

TEST_F(MakeUki, FailuresLeaveTheOutputAsItWas) {
  // Errors name a host file as the host sees it, without the fixture's root, as in
  // /boot/vmlinuz-6.1.0, but a file from the command line by the full path given.
  const FailureCase cases[] = {
      {"no stub",
       [](const TempTree& t, UkiCli&) { fs::remove(t.path("host/usr/lib/systemd/boot/efi/linuxx64.efi.stub")); },
       "failed to read the EFI stub /usr/lib/systemd/boot/efi/linuxx64.efi.stub (Debian's systemd-boot-efi has it): "
       "No such file or directory (os error 2)"},
      {"a stub that is no PE file",
       [](const TempTree& t, UkiCli& cli) { cli.stub = t.write("stub.efi", "#!/bin/sh\n"); },
       "the EFI stub " + t_.path("stub.efi").string() + " is not a PE file: no MZ header"},
      {"no kernel", [](const TempTree& t, UkiCli&) { fs::remove(t.path("host/boot/vmlinuz-6.1.0")); },
       "failed to read the kernel /boot/vmlinuz-6.1.0: No such file or directory (os error 2)"},
      {"a kernel that is a directory", [](const TempTree& t, UkiCli& cli) { cli.kernel = t.mkdir("kdir"); },
       "failed to read the kernel " + t_.path("kdir").string() + ": not a regular file"},
      {"no initrd", [](const TempTree& t, UkiCli& cli) { cli.initrd = t.path("missing.img"); },
       "failed to read the initrd " + t_.path("missing.img").string() + ": No such file or directory (os error 2)"},
      {"an empty initrd", [](const TempTree& t, UkiCli& cli) { cli.initrd = t.write("empty.img", ""); },
       "failed to read the initrd " + t_.path("empty.img").string() + ": the file is empty"},
      {"an initramfs image that cannot be built",
       [](const TempTree&, UkiCli& cli) { cli.initrd.reset(); },
       "failed to build the initramfs image: kernel modules directory not found: /lib/modules/6.1.0"},
      {"no os-release", [](const TempTree& t, UkiCli&) { fs::remove(t.path("host/usr/lib/os-release")); },
       "no os-release: neither /etc/os-release nor /usr/lib/os-release is there"},
      {"signing without sbsign",
       [](const TempTree& t, UkiCli& cli) {
         // Neither file holds a real key or certificate; the missing sbsign has to be reported
         // before their content matters.
         cli.sign_key = t.write("db.key", "key");
         cli.sign_cert = t.write("db.crt", "cert");
       },
       "cannot sign: sbsign is not on the search path (Debian's sbsigntool has it)"},
  };
  ScopedEnv config("TOVREL_CONFIG", t_.path("no-such.conf").string());
  // An empty directory as the whole search path hides an sbsign installed on the machine running
  // the test.
  ScopedEnv path("PATH", t_.mkdir("empty-path").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so changes to the options end with the case. The tree is shared, so files that a
    // case removes are written again at the end of the loop; a new case that touches another
    // fixture file needs it restored there too.
    UkiCli cli = cli_;
    c.arrange(t_, cli);
    EXPECT_EQ(error_chain(make_uki(cli, host(), read_build_environment(), std::cerr)), c.error);
    EXPECT_EQ(read_file(cli_.output), "old");
    EXPECT_EQ(out_listing(), std::vector<std::string>{"uki.efi"});
    // Each case starts from the fixture as SetUp made it.
    t_.write("host/usr/lib/systemd/boot/efi/linuxx64.efi.stub", small_stub());
    t_.write("host/boot/vmlinuz-6.1.0", "the kernel");
    t_.write("host/usr/lib/os-release", "ID=debian\n");
  }
}

// The image holds the initrd and the kernel whole: it is no more readable than they are, and
// whatever the umask neither the group nor others may write it.
TEST_F(MakeUki, ModeIsNoMoreOpenThanItsPartsAndNeverWritableByOthers) {
  // The wanted mode is not simply the parts' modes combined: 0640 and 0644 share 0640, yet 0600 is
  // wanted. With both parts at 0644, umask 027 still leaves the group its read bit, giving 0640.
  const struct Case {
    const char* name;
    mode_t umask, initrd, kernel, want;
  } cases[] = {
      {"umask 022", 022, 0644, 0644, 0644},
      {"umask 027", 027, 0644, 0644, 0640},
      {"umask 000: not writable by the group or others", 000, 0644, 0644, 0644},
      {"umask 002", 002, 0664, 0644, 0644},
      {"an initrd that holds a key (0600)", 022, 0600, 0644, 0600},
      {"an initrd that holds a key, umask 000", 000, 0600, 0644, 0600},
      {"an initrd only its group reads", 022, 0640, 0644, 0600},
      {"a kernel only root reads", 022, 0644, 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These calls set the exact mode, whatever the umask, and replace what the previous case left.
    fs::permissions(t_.path("initrd.img"), static_cast<fs::perms>(c.initrd));
    fs::permissions(t_.path("host/boot/vmlinuz-6.1.0"), static_cast<fs::perms>(c.kernel));
    // Without this, the mode of an image from SetUp or from the case before could carry over into
    // the result.
    fs::remove(cli_.output);
    // The umask belongs to the whole process, so it is changed for this one call and put back
    // before ASSERT_OK, which leaves the test at once on failure.
    const mode_t old = ::umask(c.umask);
    const auto made = make_uki(cli_, host(), read_build_environment(), std::cerr);
    ::umask(old);
    ASSERT_OK(made);
    EXPECT_EQ(static_cast<mode_t>(fs::status(cli_.output).permissions()), c.want);
  }
}

TEST_F(MakeUki, AKernelVersionWithASlashIsRefusedBeforeAnythingIsRead) {
  // The first one would lead back to the same module directory, as lib/modules/6.1.0/../6.1.0
  // does, so checking that the directory exists would not catch it. A slash at the end is refused
  // as well.
  for (const char* version : {"6.1.0/../6.1.0", "../6.1.0", "6.1.0/"}) {
    SCOPED_TRACE(version);
    cli_.kernel_version = version;
    EXPECT_EQ(error_chain(make_uki(cli_, host(), read_build_environment(), std::cerr)),
              "kernel version " + std::string(version) +
                  " contains '/', which its module directory's and its image's names cannot hold");
    EXPECT_EQ(read_file(cli_.output), "old");
  }
  // The empty version has an error of its own, as it holds no slash to complain about.
  cli_.kernel_version = "";
  EXPECT_EQ(error_chain(make_uki(cli_, host(), read_build_environment(), std::cerr)), "the kernel version is empty");
}

}  // namespace
}  // namespace tovrel
