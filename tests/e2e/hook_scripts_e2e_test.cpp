// The packaging scripts that run tovrel-uki and update-image for the kernel's packages and for
// kernel-install, with stand-ins for the programs they run, in a private mount namespace: a TERM
// ends what runs and leaves what was there, nothing is written open to others whatever the umask,
// and an image with a key stays private when Debian's own 90-loaderentry.install copies it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempTree;
using testing::read_file;

// A stand-in that writes its last argument (as the program it stands for writes its output), or
// with FAKE_STARTED set, says so there and waits until it is ended.
constexpr std::string_view kStandIn = R"(#!/bin/sh
for last; do :; done
if [ -n "${FAKE_STARTED:-}" ]; then
  echo $$ > "$FAKE_STARTED.part" && mv "$FAKE_STARTED.part" "$FAKE_STARTED"
  exec sleep 1000
fi
printf "${FAKE_CONTENT:-made}" > "$last"
[ -z "${FAKE_MODE:-}" ] || chmod "$FAKE_MODE" "$last"
)";

class HookScriptsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    t_.write("share/update-image", kStandIn, 0755);
    t_.write("share/update-uki", kStandIn, 0755);
    t_.write("bin/tovrel-uki", kStandIn, 0755);
    t_.write("uki.conf", "uki = yes\n");
  }

  // Runs `setup` and then the command in a mount namespace whose /usr/share/tovrel holds the
  // stand-ins and whose /boot is a tmpfs with an ESP (another tmpfs) at /boot/efi. With
  // `signal`, the command runs in the background and gets that signal once a stand-in has
  // started; `after` runs last, the command's status kept.
  RunResult run(const std::vector<std::string>& command, const std::string& setup, const std::string& signal = "",
                const std::string& after = "") {
    std::string script = "set -e\nmount --bind '" + t_.path("share").string() +
                         "' /usr/share/tovrel\nmount -t tmpfs tmpfs /boot\nmkdir /boot/efi\n"
                         "mount -t tmpfs tmpfs /boot/efi\n" + setup + "\nset +e\n";
    if (signal.empty()) {
      script += "\"$@\"\nstatus=$?\n";
    } else {
      // A background job starts with INT ignored; a hook is started with it as it was.
      script += "env --default-signal \"$@\" & pid=$!\nwhile [ ! -e '" + t_.path("started").string() +
                "' ]; do sleep 0.02; done\nkill -" + signal + " $pid\nwait $pid 2>/dev/null\nstatus=$?\n"
                "kill -0 $(cat '" + t_.path("started").string() + "') 2>/dev/null && echo 'the stand-in still runs'\n";
    }
    script += after + "\nexit $status\n";
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    std::map<std::string, std::optional<std::string>> env = {{"TOVREL_CONFIG", t_.path("uki.conf").string()},
                                                             {"TOVREL_UKI", t_.path("bin/tovrel-uki").string()}};
    if (!signal.empty()) env["FAKE_STARTED"] = t_.path("started").string();
    return testing::run_command(argv, t_.root(), env);
  }

  TempTree t_;
};

const std::string kEsp = "/boot/efi/EFI/Linux";

// update-uki under the loosest umask: the directories it makes and what tovrel-uki writes are
// open to no one's writes.
TEST_F(HookScriptsE2e, UpdateUkiWritesNothingOthersMayWrite) {
  const RunResult r =
      run({"sh", TOVREL_SOURCE_DIR "/packaging/update-uki", "6.1", "/boot/vmlinuz-6.1", "/boot/initrd.img-6.1"},
          "umask 000", "", "stat -c '%a %n' /boot/efi/EFI " + kEsp + " " + kEsp + "/*");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string id = read_file("/etc/machine-id").substr(0, 32);
  EXPECT_EQ(r.out, "755 /boot/efi/EFI\n755 " + kEsp + "\n644 " + kEsp + "/" + id + "-6.1.efi\n");
}

// A TERM or INT ends tovrel-uki (which removes its own temporaries) and update-uki: an earlier
// image stays, and directories made for this one go.
TEST_F(HookScriptsE2e, UpdateUkiInterruptedKeepsWhatWasThere) {
  const std::string id = read_file("/etc/machine-id").substr(0, 32);
  const std::string target = kEsp + "/" + id + "-6.1.efi";
  const struct Case {
    const char* name;
    const char* signal;
    int status;
    std::string setup, left;
  } cases[] = {
      {"TERM, no earlier image", "TERM", 143, "", "/boot/efi:\n"},
      {"INT, an earlier image", "INT", 130, "mkdir -p " + kEsp + " && echo old > " + target,
       "/boot/efi:\nEFI\n\n/boot/efi/EFI:\nLinux\n\n" + kEsp + ":\n" + id + "-6.1.efi\nold\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(t_.path("started"));
    const RunResult r = run({"sh", TOVREL_SOURCE_DIR "/packaging/update-uki", "6.1", "/boot/vmlinuz-6.1",
                             "/boot/initrd.img-6.1"},
                            c.setup, c.signal, "ls -R /boot/efi; cat " + target + " 2>/dev/null");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "tovrel: interrupted: no unified kernel image for kernel 6.1; " + target + " left as it was\n");
    EXPECT_EQ(r.out, c.left);
  }
}

// The kernel hook passes a TERM on to the step that runs and stops there: no unified image is
// made from an image that was never built.
TEST_F(HookScriptsE2e, KernelHookInterruptedEndsItsStepAndStops) {
  t_.write("share/update-uki", "#!/bin/sh\necho update-uki ran\n", 0755);
  const RunResult r = run({"sh", TOVREL_SOURCE_DIR "/packaging/kernel/postinst.d/tovrel", "6.1", "/boot/vmlinuz-6.1"},
                          "", "TERM");
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.out, "");
}

// Debian's 90-loaderentry.install copies the initrd into the entry directory with mode 0644: for
// an image with a key, staged by the plugin or /boot's that Debian's NN-initrd.install links in,
// the plugin has made that directory 0700 first, so that no other user reaches the copy; other
// images leave it as it was.
TEST_F(HookScriptsE2e, KernelInstallKeepsAPrivateImagePrivate) {
  const fs::path loaderentry = "/usr/lib/kernel/install.d/90-loaderentry.install";
  if (!fs::exists(loaderentry)) GTEST_SKIP() << loaderentry << " is missing (systemd)";
  const struct Case {
    const char* name;
    const char* image_mode;
    bool in_boot;         // /boot/initrd.img-6.1 is there, and Debian's plugin links it in
    std::string listing;  // the entry directory's mode, the copy's, and what another user reads
  } cases[] = {
      {"a staged image with a key", "0600", false, "700\n644\ncat: /boot/entry/initrd: Permission denied\n"},
      {"a staged image without", "0644", false, "755\n644\nmade"},
      {"/boot's image with a key", "0600", true, "700\n644\ncat: /boot/entry/initrd.img-6.1: Permission denied\n"},
      {"/boot's image without", "0644", true, "755\n644\nmade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string install = "export KERNEL_INSTALL_STAGING_AREA=/boot/stage FAKE_MODE=" + std::string(c.image_mode) +
                          " KERNEL_INSTALL_LAYOUT=bls KERNEL_INSTALL_BOOT_ROOT=/boot "
                          "KERNEL_INSTALL_ENTRY_TOKEN=tovrel-test KERNEL_INSTALL_MACHINE_ID=tovrel-test "
                          "KERNEL_INSTALL_VERBOSE=0\n"
                          "mkdir -m 0700 /boot/stage && mkdir -m 0755 /boot/entry && echo kernel > /boot/vmlinuz";
    if (c.in_boot) {
      install += "\nprintf made > /boot/initrd.img-6.1 && chmod " + std::string(c.image_mode) + " /boot/initrd.img-6.1";
    }
    const std::string after =
        "for plugin in /usr/lib/kernel/install.d/[0-9]*-initrd.install '" + loaderentry.string() +
        "'; do \"$plugin\" add 6.1 /boot/entry /boot/vmlinuz >/dev/null || exit 9; done\n"
        "stat -c %a /boot/entry /boot/entry/initrd*\n"
        "setpriv --reuid=65534 --regid=65534 --clear-groups cat /boot/entry/initrd* 2>&1";
    const RunResult r =
        run({"sh", TOVREL_SOURCE_DIR "/packaging/50-tovrel.install", "add", "6.1", "/boot/entry", "/boot/vmlinuz"},
            install, "", after);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.listing);
  }
}

}  // namespace
}  // namespace tovrel
