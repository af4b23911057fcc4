// The Debian package in a real Debian bookworm system (tests/debian/make-system: mmdebstrap's
// system, cached, with the built package and then Debian's stock kernel package installed by
// dpkg -i, no initramfs-tools). The tests run in declaration order on that one system, as its
// administrator would go: the kernel's image, a boot of the system, the hooks, the trigger and
// kernel-install, then removing the kernel and the package.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/newc_reader.h"
#include "support/process.h"
#include "support/qemu.h"
#include "support/temp_tree.h"

namespace tovrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScripts = TOVREL_SOURCE_DIR "/tests/debian/";

// systemd under software emulation on a loaded machine takes a minute or two to multi-user.target.
constexpr auto kBootLimit = 600s;

// The newest tovrel_*_amd64.deb that scripts/package left in the build directory.
std::optional<fs::path> built_package() {
  std::optional<fs::path> newest;
  for (const auto& entry : fs::directory_iterator(TOVREL_PACKAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("tovrel_") || !name.ends_with("_amd64.deb")) continue;
    if (!newest || entry.last_write_time() > fs::last_write_time(*newest)) newest = entry.path();
  }
  return newest;
}

// Runs a shell script inside the system, with `env` (NAME=VALUE lines) added to a plain environment.
RunResult in_system(const fs::path& root, const std::string& script, const std::string& env = "") {
  return run_command({kScripts + "in-chroot", root.string(), "/bin/sh", "-c", script}, ".",
                     {{"TOVREL_CHROOT_ENV", env.empty() ? std::nullopt : std::optional<std::string>(env)}});
}

// The names in a tovrel image (a zstd-compressed newc archive), or nothing if it is not one.
std::optional<std::map<std::string, NewcRecord>> image_entries(const fs::path& image) {
  const auto archive = zstd_decompress(image);
  if (!archive) return std::nullopt;
  const auto records = read_newc(*archive);
  if (!records) return std::nullopt;
  return newc_by_name(*records);
}

std::vector<std::string> leftovers_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tovrel-")) names.push_back(entry.path().string());
  }
  return names;
}

class DebianSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for a chroot, mount namespaces and dpkg";
      return;
    }
    deb_ = built_package();
    if (!deb_) {
      skip_ = "no tovrel_*_amd64.deb in " TOVREL_PACKAGE_DIR " (scripts/package makes it)";
      return;
    }
    tree_ = new TempTree;
    const RunResult r = run_command({kScripts + "make-system", root().string(), deb_->string()});
    if (r.status != 0) {
      problem_ = "make-system failed: " + r.out + r.err;
      return;
    }
    kver_ = r.out.substr(0, r.out.find('\n'));
    install_log_ = r.err;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(problem_.empty()) << problem_;
  }

  static fs::path root() { return tree_->path("system"); }
  static fs::path in_root(const std::string& path) { return root() / fs::path(path).relative_path(); }
  static std::string image_path() { return "/boot/initrd.img-" + kver_; }
  static std::string vmlinuz_path() { return "/boot/vmlinuz-" + kver_; }

  // Records every run of /etc/initramfs/post-update.d: one line of arguments each.
  static void record_post_update() {
    const fs::path hook = in_root("/etc/initramfs/post-update.d/record");
    fs::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\necho \"$@\" >> /tmp/post-update.log\n";
    fs::permissions(hook, fs::perms(0755));
    fs::remove(in_root("/tmp/post-update.log"));
  }

  static inline TempTree* tree_ = nullptr;
  static inline std::optional<fs::path> deb_;
  static inline std::string kver_, skip_, problem_, install_log_;
};

TEST_F(DebianSystem, KernelPackageGetsTovrelsImage) {
  EXPECT_NE(in_system(root(), "dpkg-query -W -f '${db:Status-Status}' initramfs-tools").out, "installed");
  const auto entries = image_entries(in_root(image_path()));
  ASSERT_TRUE(entries) << image_path() << " is not a zstd-compressed newc archive\n" << install_log_;
  ASSERT_TRUE(entries->contains("init"));
  EXPECT_EQ(entries->at("init").data, read_file(in_root("/usr/share/tovrel/init")));
  EXPECT_TRUE(entries->contains("bin/toybox"));
  const std::string modules = "lib/modules/" + kver_ + "/";
  ASSERT_TRUE(entries->contains("etc/initramfs/modules.load"));
  for (const char* module : {"kernel/fs/ext4/ext4.ko", "kernel/drivers/block/virtio_blk.ko"}) {
    EXPECT_TRUE(entries->contains(modules + module)) << module;
  }
  EXPECT_EQ(leftovers_in(in_root("/boot")), std::vector<std::string>{});

  // The package's own lister, run in the system, names the same entries.
  if (fs::exists(in_root("/usr/bin/tovrel-ls"))) {
    const RunResult ls = in_system(root(), "tovrel-ls " + image_path());
    EXPECT_EQ(ls.status, 0) << ls.err;
    std::string names;
    for (const auto& [name, record] : *entries) names += name + "\n";
    std::vector<std::string> listed;
    for (size_t at = 0; at < ls.out.size();) {
      const size_t end = ls.out.find('\n', at);
      listed.push_back(ls.out.substr(at, end - at));
      at = end == std::string::npos ? ls.out.size() : end + 1;
    }
    std::sort(listed.begin(), listed.end());
    std::string sorted;
    for (const auto& name : listed) sorted += name + "\n";
    EXPECT_EQ(sorted, names);
  }
}

// The system boots with its own kernel and image, systemd reaches multi-user.target and no unit
// has failed (tovrel-report.service says so on the console, then powers off).
TEST_F(DebianSystem, BootsToMultiUserWithNoFailedUnit) {
  const fs::path disk = tree_->path("disk.img");
  const RunResult mkfs = run_command({"mkfs.ext4", "-q", "-F", "-d", root().string(), disk.string(), "3G"});
  ASSERT_EQ(mkfs.status, 0) << mkfs.err;
  const Boot b = run_qemu({"qemu-system-x86_64", "-cpu", "max", "-m", "1024", "-nographic", "-no-reboot", "-nic",
                           "none", "-kernel", in_root(vmlinuz_path()).string(), "-initrd",
                           in_root(image_path()).string(), "-drive", "file=" + disk.string() + ",format=raw,if=virtio",
                           "-append", "console=ttyS0 panic=-1 no_timer_check root=/dev/vda"},
                          kBootLimit, {"tovrel-report: done"});
  EXPECT_NE(b.console.find("tovrel-report: multi-user.target active\n"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-report: done"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("tovrel-report: failed unit"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
}

// The kernel hook, run as a kernel package's maintainer scripts or by hand run it: it builds
// initrd.img-<version> beside the kernel image only when the kernel is configured, then runs
// post-update.d with the version and the image.
struct HookCase {
  const char* name;
  std::string env;        // NAME=VALUE lines
  std::string image_dir;  // where the kernel image is said to be
  bool builds;            // whether initrd.img-<version> appears there
};

const HookCase kHookCases[] = {
    {"kernel upgrade aborted", "DEB_MAINT_PARAMS=abort-upgrade 1.0", "/boot", false},
    {"INITRD=No", "INITRD=No", "/boot", false},
    {"kernel image in another directory", "", "/boot/other", true},
    {"run by hand", "", "/boot", true},
    {"kernel configured", "DEB_MAINT_PARAMS=configure 1.0", "/boot", true},  // the image the next tests use
};

TEST_F(DebianSystem, PostinstHookBuildsTheImageBesideTheKernelOnlyOnConfigure) {
  for (const HookCase& c : kHookCases) {
    SCOPED_TRACE(c.name);
    const std::string image = c.image_dir + "/initrd.img-" + kver_;
    fs::create_directories(in_root(c.image_dir));
    fs::remove(in_root(image));
    record_post_update();

    const RunResult r = in_system(
        root(), "/etc/kernel/postinst.d/tovrel " + kver_ + " " + c.image_dir + "/vmlinuz-" + kver_, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(image_entries(in_root(image)).has_value(), c.builds) << r.err;
    EXPECT_EQ(read_file(in_root("/tmp/post-update.log")), c.builds ? kver_ + " " + image + "\n" : "");
    EXPECT_EQ(leftovers_in(in_root(c.image_dir)), std::vector<std::string>{});
  }
  fs::remove_all(in_root("/boot/other"));
}

// A build that fails (the kernel's module directory is missing) fails the hook with tovrel's own
// error line and leaves the earlier image byte for byte.
TEST_F(DebianSystem, FailedBuildKeepsTheEarlierImage) {
  const std::string before = read_file(in_root(image_path()));
  ASSERT_FALSE(before.empty());
  const fs::path modules = in_root("/lib/modules/" + kver_), away = in_root("/lib/modules/away");
  fs::rename(modules, away);
  const RunResult r = in_system(root(), "/etc/kernel/postinst.d/tovrel " + kver_ + " " + vmlinuz_path(),
                                "DEB_MAINT_PARAMS=configure");
  fs::rename(away, modules);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/lib/modules/" + kver_), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(in_root(image_path())), before);
  EXPECT_EQ(leftovers_in(in_root("/boot")), std::vector<std::string>{});
}

// The update-initramfs trigger rebuilds the image of every installed kernel that has one, and
// leaves an image whose kernel has no modules alone.
TEST_F(DebianSystem, TriggerRebuildsImagesOfInstalledKernels) {
  std::ofstream(in_root(image_path())) << "stale";
  std::ofstream(in_root("/boot/initrd.img-0.0.0-gone")) << "stale";
  const RunResult r =
      in_system(root(), "dpkg-trigger --no-await update-initramfs && dpkg --triggers-only --pending");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(image_entries(in_root(image_path()))) << r.out << r.err;
  EXPECT_EQ(read_file(in_root("/boot/initrd.img-0.0.0-gone")), "stale");
  fs::remove(in_root("/boot/initrd.img-0.0.0-gone"));
}

// kernel-install add: the plugin stages the image as initrd for the plugins after it, unless an
// initrd is given or install.conf chooses another generator. A plugin of the test's own keeps
// what is staged.
struct KernelInstallCase {
  const char* name;
  std::string install_conf;  // /etc/kernel/install.conf
  std::string extra_args;
  bool staged;
};

const KernelInstallCase kKernelInstallCases[] = {
    {"no initrd given", "", "", true},
    {"an initrd given", "", " /tmp/given-initrd", false},
    {"tovrel chosen in install.conf", "initrd_generator=tovrel\n", "", true},
    {"another generator chosen in install.conf", "initrd_generator=other\n", "", false},
};

TEST_F(DebianSystem, KernelInstallStagesTheInitrdUnlessAnotherOneIsChosen) {
  const fs::path keep = in_root("/etc/kernel/install.d/90-keep-staged.install");
  std::ofstream(keep) << "#!/bin/sh\n[ \"$1\" = add ] || exit 0\n"
                         "if [ -e \"$KERNEL_INSTALL_STAGING_AREA/initrd\" ]; then\n"
                         "  cp \"$KERNEL_INSTALL_STAGING_AREA/initrd\" /tmp/staged-initrd\nfi\n";
  fs::permissions(keep, fs::perms(0755));
  std::ofstream(in_root("/tmp/given-initrd")) << "given";
  for (const KernelInstallCase& c : kKernelInstallCases) {
    SCOPED_TRACE(c.name);
    fs::remove(in_root("/tmp/staged-initrd"));
    std::ofstream(in_root("/etc/kernel/install.conf")) << c.install_conf;
    const RunResult r = in_system(root(), "kernel-install add " + kver_ + " " + vmlinuz_path() + c.extra_args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(image_entries(in_root("/tmp/staged-initrd")).has_value(), c.staged) << r.out << r.err;
  }
  fs::remove(keep);
  fs::remove(in_root("/etc/kernel/install.conf"));
}

TEST_F(DebianSystem, RemovingTheKernelRemovesItsImage) {
  ASSERT_TRUE(fs::exists(in_root(image_path())));
  record_post_update();
  const RunResult r = in_system(root(), "dpkg -r linux-image-" + kver_, "DEBIAN_FRONTEND=noninteractive");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(in_root(image_path())));
  EXPECT_EQ(read_file(in_root("/tmp/post-update.log")), kver_ + " " + image_path() + "\n");
}

TEST_F(DebianSystem, PackageRemovesAndPurgesCleanly) {
  const RunResult removed = in_system(root(), "dpkg -r tovrel");
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  for (const char* path : {"/usr/bin/tovrel", "/usr/share/tovrel/init", "/usr/share/tovrel/update-image",
                           "/usr/lib/kernel/install.d/50-tovrel.install"}) {
    EXPECT_FALSE(fs::exists(in_root(path))) << path;
  }
  EXPECT_TRUE(fs::exists(in_root("/etc/tovrel.conf")));
  // The hooks stay with the configuration; without the package they do nothing.
  const RunResult idle = in_system(root(), "/etc/kernel/postinst.d/tovrel " + kver_ + " " + vmlinuz_path());
  EXPECT_EQ(idle.status, 0) << idle.err;

  const RunResult purged = in_system(root(), "dpkg --purge tovrel");
  EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
  for (const char* path : {"/etc/tovrel.conf", "/etc/kernel/postinst.d/tovrel", "/etc/kernel/postrm.d/tovrel",
                           "/usr/share/tovrel", "/usr/share/doc/tovrel"}) {
    EXPECT_FALSE(fs::exists(in_root(path))) << path;
  }
  const RunResult audit = in_system(root(), "dpkg --audit");
  EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
  EXPECT_EQ(audit.out, "");
  const RunResult status = in_system(root(), "dpkg-query -W -f '${db:Status-Status}' tovrel");
  EXPECT_TRUE(status.status != 0 || status.out == "not-installed") << status.out;
}

TEST_F(DebianSystem, LintianFindsNoErrors) {
  const RunResult r = run_command({"lintian", "--fail-on", "error", deb_->string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cout << r.out;
}

}  // namespace
}  // namespace tovrel::testing
