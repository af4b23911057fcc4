// The built tovrel-uki as a user runs it, with Debian's EFI stub: sbverify and objdump, not our
// code, judge the signed image; errors are one line with status 1 and OUTPUT left as it was.

#include <gtest/gtest.h>

#include "support/pe_sections.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::DumpedSection;
using testing::RunResult;
using testing::objdump_sections;
using testing::TempTree;
using testing::read_file;

constexpr const char* kDebianStub = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";

class UkiE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kernel and initrd together come to 400000 bytes, well over the 131072 that the 128k tmpfs in
    // NoSpaceLeavesTheEarlierFile can hold; much smaller inputs could let that test's write
    // succeed.
    std::string kernel(300000, '\0');
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<char>(i * 31 / 7);
    t_.write("vmlinuz", kernel);
    t_.write("initrd.img", std::string(100000, 'i'));
    t_.write("os-release", "ID=debian\nVERSION_ID=12\n");
    // The failing runs look for "old" to show that the output was not touched. It is also the one
    // entry in out/, so a leftover temporary file shows up in out_listing().
    t_.write("out/uki.efi", "old");
  }

  RunResult uki(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), TOVREL_UKI_BINARY);
    return testing::run_command(args, t_.root(), env);
  }

  // The options naming every part, so nothing is read from this machine but the stub.
  std::vector<std::string> parts() const {
    return {"--kernel", "vmlinuz", "--initrd", "initrd.img", "--os-release", "os-release",
            "--cmdline", "root=/dev/vda console=ttyS0"};
  }

  // A key and its self-signed certificate, made by openssl, as `name`.key and `name`.crt.
  void make_key(const std::string& name) {
    // -nodes leaves the key unencrypted, so sbsign does not need a passphrase. The name becomes
    // the certificate's CN, which the signing test looks for in the list of signers.
    const RunResult r = testing::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                              name + ".key", "-out", name + ".crt", "-subj", "/CN=" + name, "-days",
                                              "30"},
                                             t_.root());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // directory_iterator promises no order, so comparing the result with a list is reliable for a
  // single expected name; more names would need sorting first.
  std::vector<std::string> out_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t_.path("out"))) names.push_back(e.path().filename());
    return names;
  }

  TempTree t_;
};

TEST_F(UkiE2e, UsageErrorsExitWithStatus2) {
  // None of the files named here exists in the tree, so status 2, not the 1 of a failed read, also
  // shows that the arguments are judged first. The cases are missing operands, two sources for the
  // command line, a key without its certificate, the reverse, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"6.1.0"},
      {"6.1.0", "out.efi", "--cmdline", "ro", "--cmdline-file", "cmdline"},
      {"6.1.0", "out.efi", "--sign-key", "db.key"},
      {"6.1.0", "out.efi", "--sign-cert", "db.crt"},
      {"6.1.0", "out.efi", "--no-such-option"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const RunResult r = uki(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: tovrel-uki [OPTIONS] kver output"), std::string::npos) << r.err;
  }
  const RunResult help = uki({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--sign-key"), std::string::npos);
}

TEST_F(UkiE2e, AnErrorIsOneLineAndLeavesTheOutput) {
  std::vector<std::string> args = parts();
  args.insert(args.end(), {"--stub", "no-such.stub", "6.1.0", "out/uki.efi"});
  const RunResult r = uki(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: failed to read the EFI stub no-such.stub: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(t_.path("out/uki.efi")), "old");
}

// A file system that fills up: the run fails, the earlier file stays and no temporary file remains.
TEST_F(UkiE2e, NoSpaceLeavesTheEarlierFile) {
  if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  if (!fs::exists(kDebianStub)) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  // The tmpfs hides the fixture's out/, so the earlier file is written again inside it. set -e
  // ends the script if that preparation fails; set +e must come before "$@", or the expected
  // failure would end the script before it prints the status. ls -A lists dot files, so a hidden
  // temporary file would show too.
  std::string command = "set -e; mount -t tmpfs -o size=128k tmpfs out; echo old > out/uki.efi; set +e; \"$@\"; "
                        "echo \"status=$?\"; cat out/uki.efi; ls -A out";
  // The sh after the script text becomes $0, so "$@" begins with the tovrel-uki binary. The
  // private mount namespace keeps the tmpfs out of the rest of the system.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", command, "sh",
                                   TOVREL_UKI_BINARY};
  const auto p = parts();
  argv.insert(argv.end(), p.begin(), p.end());
  argv.insert(argv.end(), {"6.1.0", "out/uki.efi"});
  const RunResult r = testing::run_command(argv, t_.root());
  EXPECT_EQ(r.out, "status=1\nold\nuki.efi\n");
  EXPECT_EQ(r.err, "error: failed to write out/uki.efi: No space left on device (os error 28)\n");
}

TEST_F(UkiE2e, SignedImageVerifiesAndATamperedCommandLineDoesNot) {
  if (!fs::exists(kDebianStub)) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  if (testing::run_command({"sbverify", "--help"}).status != 0) GTEST_SKIP() << "no sbverify (run scripts/setup)";
  make_key("db");
  make_key("other");
  // A failed ASSERT in make_key() returns from that helper alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  std::vector<std::string> args = parts();
  args.insert(args.end(), {"--sign-key", "db.key", "--sign-cert", "db.crt", "6.1.0", "out/uki.efi"});
  const RunResult r = uki(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote out/uki.efi (signed)\n");
  EXPECT_EQ(out_listing(), std::vector<std::string>{"uki.efi"});

  const fs::path image = t_.path("out/uki.efi");
  EXPECT_EQ(testing::run_command({"sbverify", "--cert", "db.crt", image.string()}, t_.root()).status, 0);
  // The control for the check above: sbverify has to care who signed, not just that a signature is
  // present.
  EXPECT_NE(testing::run_command({"sbverify", "--cert", "other.crt", image.string()}, t_.root()).status, 0);

  const auto sections = objdump_sections(image);
  // size() is unsigned, so with fewer than four sections the subtractions below would wrap around.
  ASSERT_GE(sections.size(), 4u);
  std::vector<std::string> last_four;
  for (size_t i = sections.size() - 4; i < sections.size(); ++i) last_four.push_back(sections[i].name);
  EXPECT_EQ(last_four, (std::vector<std::string>{".osrel", ".cmdline", ".initrd", ".linux"}));
  const DumpedSection& cmdline = sections[sections.size() - 3];
  std::string bytes = read_file(image);
  // The section's size is exactly the 27 characters of the text, with no terminator or padding
  // counted. The edit below relies on this file offset.
  ASSERT_EQ(bytes.substr(cmdline.file_offset, cmdline.size), "root=/dev/vda console=ttyS0");
  bytes[cmdline.file_offset + 5] = 's';  // root=/dev/sda
  // One byte was overwritten in place, so the file keeps its size, its layout and its signature;
  // what no longer fits is the signed digest of the contents.
  const fs::path tampered = t_.write("tampered.efi", bytes);
  EXPECT_NE(testing::run_command({"sbverify", "--cert", "db.crt", tampered.string()}, t_.root()).status, 0);

  // A stub that was signed already gives an image whose only signature is the new one.
  ASSERT_EQ(testing::run_command({"sbsign", "--key", "other.key", "--cert", "other.crt", "--output", "signed.stub",
                                  kDebianStub},
                                 t_.root())
                .status,
            0);
  args = parts();
  args.insert(args.end(), {"--stub", "signed.stub", "--sign-key", "db.key", "--sign-cert", "db.crt", "6.1.0",
                           "out/resigned.efi"});
  ASSERT_EQ(uki(args).status, 0);
  const RunResult list = testing::run_command({"sbverify", "--list", "out/resigned.efi"}, t_.root());
  EXPECT_NE(list.out.find("CN=db"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("CN=other"), std::string::npos) << list.out;
}

// A key that is not the certificate's cannot sign: sbsign's complaint is the error, and neither the
// unsigned image nor anything else is left in OUTPUT's place.
TEST_F(UkiE2e, AKeyThatDoesNotSignLeavesNoUnsignedFile) {
  if (!fs::exists(kDebianStub)) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  if (testing::run_command({"sbsign", "--help"}).status != 0) GTEST_SKIP() << "no sbsign (run scripts/setup)";
  make_key("db");
  make_key("other");
  t_.write("garbage.key", "not a key\n");
  // The two keys fail for different reasons: other.key is a valid key that does not belong to
  // db.crt, while garbage.key cannot be parsed at all. Nothing resets the output between the
  // rounds, so the second also relies on the first having left "old" there.
  for (const char* key : {"other.key", "garbage.key"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> args = parts();
    args.insert(args.end(), {"--sign-key", key, "--sign-cert", "db.crt", "6.1.0", "out/uki.efi"});
    const RunResult r = uki(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: failed to sign out/uki.efi: sbsign failed (exit status 1)")) << r.err;
    // sbsign's own message comes after the prefix, so a single newline means it was kept within
    // the one error line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_file(t_.path("out/uki.efi")), "old");
    EXPECT_EQ(out_listing(), std::vector<std::string>{"uki.efi"});
  }
}

// The fuzzer's stubs: one refused in one line, one (an empty section "at" 0xff600000) that makes an
// image no larger than the stub and its new sections.
TEST_F(UkiE2e, HostileStubsAreRefusedOrMakeABoundedImage) {
  const fs::path corpus = fs::path(TOVREL_SOURCE_DIR) / "tests/data/pe_stub_corpus";
  std::vector<std::string> args = parts();
  args.insert(args.end(), {"--stub", (corpus / "file-alignment-256MiB").string(), "6.1.0", "out/uki.efi"});
  RunResult r = uki(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the EFI stub " + (corpus / "file-alignment-256MiB").string() +
                       " is not a PE file: a file alignment of 0x10000000, outside the 512 B to 64 KiB that PE allows\n");
  EXPECT_EQ(read_file(t_.path("out/uki.efi")), "old");

  args = parts();
  args.insert(args.end(), {"--stub", (corpus / "empty-section-far-offset").string(), "6.1.0", "out/uki.efi"});
  r = uki(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(fs::file_size(t_.path("out/uki.efi")), 1024u + 300000 + 100000 + 4 * 512 + 512);
}

// Another user who may write OUTPUT's directory puts a link to a file of root's in place of the
// temporary file while sbsign runs: the run fails, and writes neither through the link nor the
// link's target.
TEST_F(UkiE2e, ATemporaryFileSwappedForALinkIsNotWrittenThrough) {
  if (!fs::exists(kDebianStub)) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  if (testing::run_command({"sbsign", "--help"}).status != 0) GTEST_SKIP() << "no sbsign (run scripts/setup)";
  make_key("db");
  if (HasFatalFailure()) return;
  const fs::path victim = t_.write("etc/shadow", "root's file\n", 0600);
  t_.write("bin/sbsign",
           "#!/bin/sh\nfor f in out/.uki.efi.tmp-*; do rm -f \"$f\"; ln -s '" + victim.string() +
               "' \"$f\"; done\nexec /usr/bin/sbsign \"$@\"\n",
           0755);
  std::vector<std::string> args = parts();
  args.insert(args.end(), {"--sign-key", "db.key", "--sign-cert", "db.crt", "6.1.0", "out/uki.efi"});
  const RunResult r = uki(args, {{"PATH", t_.path("bin").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: failed to create out/uki.efi: its temporary file out/.uki.efi.tmp-")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" was replaced while it was written\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(victim), "root's file\n");
  EXPECT_EQ(read_file(t_.path("out/uki.efi")), "old");
}

// A signed image of a private initrd is as private as it (sbsign writes into the file made for it).
TEST_F(UkiE2e, ASignedImageOfAPrivateInitrdIsPrivate) {
  if (!fs::exists(kDebianStub)) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  if (testing::run_command({"sbsign", "--help"}).status != 0) GTEST_SKIP() << "no sbsign (run scripts/setup)";
  make_key("db");
  if (HasFatalFailure()) return;
  fs::permissions(t_.path("initrd.img"), fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> args = parts();
  args.insert(args.end(), {"--sign-key", "db.key", "--sign-cert", "db.crt", "6.1.0", "out/uki.efi"});
  const RunResult r = uki(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::status(t_.path("out/uki.efi")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::run_command({"sbverify", "--cert", "db.crt", "out/uki.efi"}, t_.root()).status, 0);
}

// A TERM or INT mid-write removes the temporary file beside OUTPUT and the run's directory in
// TMPDIR, and keeps OUTPUT as it was: sent by strace at tovrel-uki's second write (of the image,
// or of the unsigned image that sbsign is to read), or by the test while sbsign runs (a stand-in
// that has written part of its output and waits), which is ended with it.
TEST_F(UkiE2e, ASignalMidWriteLeavesOutputAsItWasAndNothingElse) {
  if (!fs::exists(kDebianStub)) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  make_key("db");
  if (HasFatalFailure()) return;
  t_.write("hang/sbsign",
           "#!/bin/sh\nwhile [ $# -gt 1 ]; do [ \"$1\" = --output ] && printf partial > \"$2\"; shift; done\n"
           "echo $$ > started.part && mv started.part started\nexec sleep 1000\n",
           0755);
  const std::vector<std::string> sign = {"--sign-key", "db.key", "--sign-cert", "db.crt"};
  const struct Case {
    const char* name;
    const char* signal;
    bool signed_image;
    bool while_sbsign_runs;
    int status;
  } cases[] = {
      {"TERM writing the image", "TERM", false, false, 143},
      {"INT writing the image", "INT", false, false, 130},
      {"TERM writing the unsigned image", "TERM", true, false, 143},
      {"TERM while sbsign writes", "TERM", true, true, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_.path("tmp"));
    t_.mkdir("tmp");
    fs::remove(t_.path("started"));
    std::vector<std::string> argv;
    if (!c.while_sbsign_runs) {
      argv = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
              std::string("inject=write:signal=") + c.signal + ":when=2"};
    }
    argv.push_back(TOVREL_UKI_BINARY);
    for (const auto& a : parts()) argv.push_back(a);
    if (c.signed_image) argv.insert(argv.end(), sign.begin(), sign.end());
    argv.insert(argv.end(), {"6.1.0", "out/uki.efi"});
    std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", t_.path("tmp").string()}};
    if (c.while_sbsign_runs) env["PATH"] = t_.path("hang").string() + ":/usr/bin:/bin";
    RunResult r;
    if (!c.while_sbsign_runs) {
      r = testing::run_command(argv, t_.root(), env);
    } else {
      // The stand-in hangs until it is ended, so the signal always comes while it runs.
      std::string script = "\"$@\" & pid=$!; while [ ! -e started ]; do sleep 0.02; done; kill -TERM $pid; "
                           "wait $pid 2>/dev/null; status=$?; kill -0 $(cat started) 2>/dev/null && echo 'sbsign still runs' >&2; "
                           "exit $status";
      argv.insert(argv.begin(), {"sh", "-c", script, "sh"});
      r = testing::run_command(argv, t_.root(), env);
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(t_.path("out/uki.efi")), "old");
    EXPECT_EQ(out_listing(), std::vector<std::string>{"uki.efi"});
    EXPECT_TRUE(fs::is_empty(t_.path("tmp")));
  }
}

}  // namespace
}  // namespace tovrel
