// The Debian package in a real Debian system (tests/debian/make-system: mmdebstrap's system,
// cached, with the built package and then Debian's stock kernel package installed by dpkg -i, no
// initramfs-tools): Debian 12 (bookworm), or the release TOVREL_DEBIAN_RELEASE names (trixie).
// The tests run in declaration order on that one system, as its administrator would go: the
// kernel's image, a boot of the system, the hooks, a second kernel, the trigger, update-initramfs,
// a full /boot, the manual pages, kernel-install and unified kernel images on the ESP, then
// removing the kernel and the package.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debian_support.h"
#include "support/pe_sections.h"
#include "support/process.h"
#include "support/qemu.h"
#include "support/temp_tree.h"

namespace tovrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScripts = TOVREL_SOURCE_DIR "/tests/debian/";

std::string release() {
  const char* name = std::getenv("TOVREL_DEBIAN_RELEASE");
  return name && *name ? name : "bookworm";
}

// A kernel version older than `kver` in Debian's version order but later in plain string order:
// its last number before the flavour made 9 ("6.1.0-58-amd64" gives "6.1.0-9-amd64",
// "6.12.117+deb13-amd64" gives "6.12.117+deb9-amd64").
std::string older_version_sorting_later(const std::string& kver) {
  const size_t flavour = kver.rfind('-');
  size_t digits = flavour;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(kver[digits - 1]))) --digits;
  return kver.substr(0, digits) + "9" + kver.substr(flavour);
}

// systemd under software emulation on a loaded machine takes a minute or two to multi-user.target.
constexpr auto kBootLimit = 600s;

// Runs a shell script inside the system, with `env` (NAME=VALUE lines) added to a plain environment.
RunResult in_system(const fs::path& root, const std::string& script, const std::string& env = "") {
  return run_command({kScripts + "in-chroot", root.string(), "/bin/sh", "-c", script}, ".",
                     {{"TOVREL_CHROOT_ENV", env.empty() ? std::nullopt : std::optional<std::string>(env)}});
}

// A file as it is on the disk: its inode and its bytes. A file rebuilt and renamed into place
// gets a new inode even when its bytes come out the same.
struct FileState {
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, read_file(path)};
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
      skip_ = "no tovrel_*_amd64.deb in " + package_dir().string() + " (scripts/package makes it)";
      return;
    }
    tree_ = new TempTree;
    const RunResult r =
        run_command({kScripts + "make-system", "--release", release(), root().string(), deb_->string()});
    if (r.status != 0) {
      problem_ = "make-system failed: " + r.out + r.err;
      return;
    }
    const auto lines = lines_of(r.out);
    kver_ = lines.at(0);
    kernel_deb_ = lines.at(1);
    install_log_ = r.err;
    // A second kernel: the stock kernel's modules and kernel image under another version.
    second_ = older_version_sorting_later(kver_);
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
  static std::string second_image_path() { return "/boot/initrd.img-" + second_; }

  static inline std::string kver_, second_, kernel_deb_, skip_, problem_, install_log_;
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

  // The package installed is the one under test; one built for the system's release (Debian 13's
  // native package, which TOVREL_DEBIAN_PACKAGE_DIR holds) has that release's number in its version.
  const RunResult installed = in_system(root(), "dpkg-query -W -f '${Version}' tovrel");
  const RunResult under_test = run_command({"dpkg-deb", "-f", deb_->string(), "Version"});
  EXPECT_EQ(installed.out + "\n", under_test.out) << *deb_;
  if (std::getenv("TOVREL_DEBIAN_PACKAGE_DIR")) {
    const std::string debian_version = read_file(in_root("/etc/debian_version"));
    const std::string major = debian_version.substr(0, debian_version.find('.'));
    EXPECT_TRUE(installed.out.ends_with("+deb" + major)) << installed.out << " on Debian " << major;
  }

  // The package's own lister, run in the system, names the same entries.
  if (fs::exists(in_root("/usr/bin/tovrel-ls"))) {
    const RunResult ls = in_system(root(), "tovrel-ls " + image_path());
    EXPECT_EQ(ls.status, 0) << ls.err;
    std::string names;
    for (const auto& [name, record] : *entries) names += name + "\n";
    std::vector<std::string> listed = lines_of(ls.out);
    std::sort(listed.begin(), listed.end());
    std::string sorted;
    for (const auto& name : listed) sorted += name + "\n";
    EXPECT_EQ(sorted, names);
  }
}

// The system boots with its own kernel and image, systemd reaches multi-user.target and no unit
// has failed (tovrel-report.service says so on the console, then powers off). A later release's
// system boots the boot tests' generic image of its kernel too (storage = luks lvm md, made
// outside it); bookworm's generic image boots its storage systems.
TEST_F(DebianSystem, BootsToMultiUserWithNoFailedUnit) {
  const fs::path disk = tree_->path("disk.img");
  const RunResult mkfs = run_command({"mkfs.ext4", "-q", "-F", "-d", root().string(), disk.string(), "3G"});
  ASSERT_EQ(mkfs.status, 0) << mkfs.err;
  std::vector<std::pair<std::string, fs::path>> images = {{"its own image", in_root(image_path())}};
  if (release() != "bookworm") {
    images.emplace_back("the generic image", fs::path(TOVREL_SHARED_IMAGE_DIR "-" + release()) / "storage.img");
  }
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(image)) << image;
    std::vector<std::string> argv = {"qemu-system-x86_64", "-cpu", "max", "-m", "1024", "-nographic", "-no-reboot",
                                     "-nic", "none", "-kernel", in_root(vmlinuz_path()).string(), "-initrd",
                                     image.string(), "-append", "console=ttyS0 panic=-1 no_timer_check root=/dev/vda"};
    for (auto& a : scratch_drive(disk)) argv.push_back(std::move(a));
    const Boot b = run_qemu(argv, kBootLimit, kSystemBootEnds);
    EXPECT_NE(b.console.find("tovrel-report: multi-user.target active\n"), std::string::npos) << b.console;
    EXPECT_NE(b.console.find("tovrel-report: done"), std::string::npos) << b.console;
    EXPECT_EQ(b.console.find("tovrel-report: failed unit"), std::string::npos) << b.console;
    EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  }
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
// error line and leaves the earlier image byte for byte; without an earlier image it says so.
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

  // A kernel that had no image yet: the last line says that none was made, and the links that
  // linux-base pointed at it are gone rather than dangling; the kernel package's configuration
  // makes them anew. Here they are put back as they were, with the image.
  std::map<std::string, fs::path> links;
  for (const char* link : {"/initrd.img", "/initrd.img.old"}) {
    if (fs::is_symlink(in_root(link))) links[link] = fs::read_symlink(in_root(link));
  }
  ASSERT_TRUE(links.contains("/initrd.img")) << "linux-base made no /initrd.img";
  const fs::path saved = in_root("/tmp/initrd.img.saved");
  fs::rename(in_root(image_path()), saved);
  fs::rename(modules, away);
  const RunResult none = in_system(root(), "/etc/kernel/postinst.d/tovrel " + kver_ + " " + vmlinuz_path(),
                                   "DEB_MAINT_PARAMS=configure");
  fs::rename(away, modules);
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("\ntovrel: no image was made for kernel " + kver_ + ": there is none at " + image_path() +
                          "\ntovrel: removed /initrd.img, which led to " + image_path() + "\n"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(count_of(none.err, "left as it was"), 0u) << none.err;
  EXPECT_FALSE(fs::exists(in_root(image_path())));
  for (const auto& [link, target] : links) {
    EXPECT_EQ(fs::is_symlink(in_root(link)), target.filename() != fs::path(image_path()).filename()) << link;
    fs::remove(in_root(link));
    fs::create_symlink(target, in_root(link));
  }
  fs::rename(saved, in_root(image_path()));
  EXPECT_EQ(leftovers_in(in_root("/boot")), std::vector<std::string>{});
}

// update-initramfs -c makes the image of a second kernel (the stock kernel's modules and kernel
// image under another version) and takes over another generator's image only with -t.
TEST_F(DebianSystem, UpdateInitramfsCreatesImages) {
  const RunResult copied =
      in_system(root(), "cp -al /lib/modules/" + kver_ + " /lib/modules/" + second_ + " && cp /boot/vmlinuz-" + kver_ +
                            " /boot/vmlinuz-" + second_ + " && linux-version compare " + second_ + " lt " + kver_);
  ASSERT_EQ(copied.status, 0) << second_ << " is not older than " << kver_ << ": " << copied.err;
  record_post_update();

  RunResult r = in_system(root(), "update-initramfs -c -k " + second_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update-initramfs: Generating " + second_image_path() + "\n");
  const auto entries = image_entries(in_root(second_image_path()));
  ASSERT_TRUE(entries) << r.err;
  EXPECT_TRUE(entries->contains("lib/modules/" + second_ + "/kernel/fs/ext4/ext4.ko"));
  EXPECT_EQ(read_file(in_root("/tmp/post-update.log")), second_ + " " + second_image_path() + "\n");

  // An image that another generator made: refused, untouched, unless -t.
  std::ofstream(in_root(image_path())) << "another generator's image";
  r = in_system(root(), "update-initramfs -c -k " + kver_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "update-initramfs: " + image_path() + " was not made by tovrel; -t takes it over\n");
  EXPECT_EQ(read_file(in_root(image_path())), "another generator's image");
  r = in_system(root(), "update-initramfs -c -t -k " + kver_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update-initramfs: Generating " + image_path() + "\n");
  EXPECT_TRUE(image_entries(in_root(image_path()))) << r.err;
  EXPECT_EQ(leftovers_in(in_root("/boot")), std::vector<std::string>{});
}

// Two packages of the test's own, installed in one dpkg run: one ships a drop-in of tovrel's
// configuration that adds a file, and each calls update-initramfs -u from its postinst. Both calls
// defer to the trigger, which then rebuilds the newest kernel's image once (with the drop-in's
// file); the older kernel's image stays as it was, byte for byte and the same file, and so does
// an image whose kernel is gone.
TEST_F(DebianSystem, TriggerRebuildsTheNewestKernelsImageOnce) {
  const auto make_package = [](const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path dir = tree_->path("package-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / "DEBIAN");
    std::ofstream(dir / "DEBIAN/control") << "Package: " << name
                                          << "\nVersion: 1\nArchitecture: all\nMaintainer: tovrel tests "
                                             "<tests@example.org>\nDescription: test package\n";
    std::ofstream(dir / "DEBIAN/postinst") << "#!/bin/sh\nset -e\n[ \"$1\" = configure ] && update-initramfs -u\n";
    fs::permissions(dir / "DEBIAN/postinst", fs::perms(0755));
    for (const auto& [path, content] : files) {
      fs::create_directories((dir / path).parent_path());
      std::ofstream(dir / path) << content;
    }
    const fs::path deb = in_root("/tmp/" + name + ".deb");
    const RunResult built = run_command({"dpkg-deb", "--root-owner-group", "--build", dir.string(), deb.string()});
    EXPECT_EQ(built.status, 0) << built.err;
  };
  make_package("tovrel-test-dropin", {{"etc/tovrel.conf.d/50-test.conf", "files = /etc/tovrel-test/marker\n"},
                                      {"etc/tovrel-test/marker", "from a drop-in\n"}});
  make_package("tovrel-test-plain", {});

  std::ofstream(in_root(image_path())) << "stale";
  std::ofstream(in_root("/boot/initrd.img-0.0.0-gone")) << "stale";
  const FileState second = state_of(in_root(second_image_path()));
  ASSERT_FALSE(second.bytes.empty());

  const RunResult r = in_system(root(), "dpkg -i /tmp/tovrel-test-dropin.deb /tmp/tovrel-test-plain.deb");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "update-initramfs: deferring update (trigger activated)\n"), 2u) << r.out;
  EXPECT_EQ(count_of(r.out + r.err, "update-initramfs: Generating"), 1u) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "update-initramfs: Generating " + image_path() + "\n"), 1u) << r.out;

  const auto entries = image_entries(in_root(image_path()));
  ASSERT_TRUE(entries) << r.out << r.err;
  ASSERT_TRUE(entries->contains("etc/tovrel-test/marker"));
  EXPECT_EQ(entries->at("etc/tovrel-test/marker").data, "from a drop-in\n");
  EXPECT_TRUE(state_of(in_root(second_image_path())) == second);
  EXPECT_EQ(read_file(in_root("/boot/initrd.img-0.0.0-gone")), "stale");
  fs::remove(in_root("/tmp/tovrel-test-dropin.deb"));
  fs::remove(in_root("/tmp/tovrel-test-plain.deb"));
}

// update-initramfs -u, -u -k all and -d -k, run by hand.
TEST_F(DebianSystem, UpdateInitramfsUpdatesAndDeletes) {
  record_post_update();
  const FileState second = state_of(in_root(second_image_path()));
  const FileState newest = state_of(in_root(image_path()));

  RunResult r = in_system(root(), "update-initramfs -u");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update-initramfs: Generating " + image_path() + "\n");
  EXPECT_NE(state_of(in_root(image_path())).inode, newest.inode);
  EXPECT_TRUE(state_of(in_root(second_image_path())) == second);
  EXPECT_EQ(read_file(in_root("/tmp/post-update.log")), kver_ + " " + image_path() + "\n");

  // Every kernel that has an image, oldest first; the drop-in reaches the older kernel's now.
  fs::remove(in_root("/tmp/post-update.log"));
  r = in_system(root(), "update-initramfs -u -k all");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update-initramfs: Generating " + second_image_path() + "\nupdate-initramfs: Generating " +
                       image_path() + "\n");
  const auto entries = image_entries(in_root(second_image_path()));
  ASSERT_TRUE(entries) << r.err;
  EXPECT_TRUE(entries->contains("etc/tovrel-test/marker"));
  EXPECT_EQ(read_file(in_root("/tmp/post-update.log")),
            second_ + " " + second_image_path() + "\n" + kver_ + " " + image_path() + "\n");
  EXPECT_EQ(read_file(in_root("/boot/initrd.img-0.0.0-gone")), "stale");

  fs::remove(in_root("/tmp/post-update.log"));
  r = in_system(root(), "update-initramfs -d -k " + second_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update-initramfs: Deleting " + second_image_path() + "\n");
  EXPECT_FALSE(fs::exists(in_root(second_image_path())));
  EXPECT_TRUE(fs::exists(in_root(image_path())));
  // The hooks install what was made: a deletion runs none.
  EXPECT_EQ(read_file(in_root("/tmp/post-update.log")), "");
  fs::remove(in_root("/boot/initrd.img-0.0.0-gone"));
}

// Every failure is one line on standard error and a non-zero status, and changes nothing in /boot.
TEST_F(DebianSystem, UpdateInitramfsFailsWithOneLine) {
  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"", 2, "update-initramfs: give exactly one of -c, -d, -u (see update-initramfs -h)"},
      {"-u -d", 2, "update-initramfs: give exactly one of -c, -d, -u (see update-initramfs -h)"},
      {"-u -x", 2, "update-initramfs: unknown option -x (see update-initramfs -h)"},
      {"--update", 2, "update-initramfs: unknown option --update (see update-initramfs -h)"},
      {"-u -k", 2, "update-initramfs: option -k needs an argument (see update-initramfs -h)"},
      {"-u now", 2, "update-initramfs: unexpected argument 'now' (see update-initramfs -h)"},
      {"-c", 2, "update-initramfs: -c needs -k VERSION or -k all (see update-initramfs -h)"},
      {"-d -k ../../etc", 2, "update-initramfs: '../../etc' is not a kernel version (see update-initramfs -h)"},
      {"-c -k 9.9.9-none", 1, "update-initramfs: no kernel 9.9.9-none is installed: /lib/modules/9.9.9-none is not there"},
      {"-u -k " + second_, 1, "update-initramfs: " + second_image_path() + " is not there to update (-c creates it)"},
      {"-d -k " + second_, 1, "update-initramfs: " + second_image_path() + " is not there to delete"},
      {"-u -b /nowhere", 1, "update-initramfs: /nowhere is not a directory"},
  };
  const FileState before = state_of(in_root(image_path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = in_system(root(), "update-initramfs " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(state_of(in_root(image_path())) == before);
  EXPECT_FALSE(fs::exists(in_root(second_image_path())));

  // A build that fails (a drop-in tovrel cannot parse) fails with tovrel's error line naming the
  // drop-in, and keeps the image.
  std::ofstream(in_root("/etc/tovrel.conf.d/60-bad.conf")) << "storage = zfs\n";
  const RunResult r = in_system(root(), "update-initramfs -u");
  fs::remove(in_root("/etc/tovrel.conf.d/60-bad.conf"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "update-initramfs: Generating " + image_path() + "\n");
  EXPECT_NE(r.err.find("error: failed to parse /etc/tovrel.conf.d/60-bad.conf: unsupported storage layer 'zfs'\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, "error:"), 1u) << r.err;
  EXPECT_TRUE(state_of(in_root(image_path())) == before);
  EXPECT_EQ(leftovers_in(in_root("/boot")), std::vector<std::string>{});

  const RunResult help = in_system(root(), "update-initramfs -h");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: update-initramfs {-c|-d|-u}")) << help.out;
}

// What the kernel hooks that initramfs-tools leaves behind (removed, not purged) ask: --version,
// whose first word tells them to step aside; -c as a kernel package is configured, which leaves
// the build to tovrel's own hook; and -d as a kernel is removed, which must not fail for an
// image that was never made.
TEST_F(DebianSystem, UpdateInitramfsAnswersInitramfsToolsHooks) {
  const RunResult version = in_system(root(), "update-initramfs --version");
  EXPECT_EQ(version.status, 0) << version.err;
  const std::string package_version = in_system(root(), "dpkg-query -W -f '${Version}' tovrel").out;
  EXPECT_EQ(version.out, "tovrel " + package_version + " (update-initramfs)\n");
  EXPECT_EQ(version.err, "");

  const FileState before = state_of(in_root(image_path()));
  const std::string kernel_package = "DPKG_MAINTSCRIPT_PACKAGE=linux-image-" + kver_ + "\n";
  struct Case {
    const char* name;
    std::string args;
    std::string env;
    int status;
  };
  const Case cases[] = {
      {"-c as the kernel package is configured", "-c -k " + kver_ + " -b /boot",
       kernel_package + "DEB_MAINT_PARAMS=configure 1.0", 0},
      {"-d of a missing image as a kernel is removed", "-d -k " + second_ + " -b /boot",
       kernel_package + "DEB_MAINT_PARAMS=remove", 0},
      {"-d of a missing image by hand", "-d -k " + second_, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = in_system(root(), "update-initramfs " + c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(state_of(in_root(image_path())) == before);
  }
}

// A kernel package configured on a /boot that has no room for the image (a small file system
// mounted there and filled after the package was unpacked): the hook fails with one error line
// that says the disk is full, the kernel package stays unconfigured, the earlier image and /boot
// stay as they were; once there is room, dpkg --configure -a finishes the job. The mount lives
// in the one run's mount namespace, so /boot is the system's own again afterwards.
TEST_F(DebianSystem, FullBootFailsTheKernelPackagesConfiguration) {
  fs::copy_file(kernel_deb_, in_root("/tmp/linux-image.deb"), fs::copy_options::overwrite_existing);
  const std::string package = "linux-image-" + kver_;
  const std::string script =
      "set -e\n"
      "rm -rf /tmp/full-boot && mkdir /tmp/full-boot && cp -a /boot /tmp/full-boot/saved\n"
      "size=$(( $(du -sk /boot | cut -f1) + 32768 ))\n"
      "truncate -s ${size}K /tmp/full-boot/fs.img\n"
      "mkfs.ext4 -q -F /tmp/full-boot/fs.img\n"
      "if mount -o loop /tmp/full-boot/fs.img /boot 2>/dev/null; then echo 'boot: ext4'; else\n"
      "  mount -t tmpfs -o size=${size}k tmpfs /boot; echo 'boot: tmpfs'; fi\n"
      "cp -a /tmp/full-boot/saved/. /boot/\n"
      "sha256sum " + image_path() + " > /tmp/full-boot/image.sha256\n"
      "dpkg --unpack /tmp/linux-image.deb >/dev/null 2>&1\n"
      "dd if=/dev/zero of=/boot/filler bs=64k 2>/dev/null || true\n"
      "truncate -s -256K /boot/filler\n"
      "set +e\n"
      "dpkg --configure " + package + " >/tmp/full-boot/configure.out 2>/tmp/full-boot/configure.err\n"
      "echo \"configure: $?\"\n"
      "echo \"status: $(dpkg-query -W -f '${db:Status-Status}' " + package + ")\"\n"
      "sha256sum --quiet -c /tmp/full-boot/image.sha256 && echo 'image: unchanged'\n"
      "ls -A /boot | grep -v -x -e lost+found -e filler | sed 's/^/in boot: /'\n"
      "rm /boot/filler\n"
      "dpkg --configure -a >/tmp/full-boot/retry.out 2>&1\n"
      "echo \"retry: $?\"\n"
      "echo \"status: $(dpkg-query -W -f '${db:Status-Status}' " + package + ")\"\n"
      "rm -f /tmp/full-boot/fs.img /tmp/linux-image.deb\n";
  const RunResult r = in_system(root(), script);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string err = read_file(in_root("/tmp/full-boot/configure.err"));
  std::cout << lines_of(r.out).at(0) << "\n" << err;

  EXPECT_NE(r.out.find("configure: 1\nstatus: half-configured\nimage: unchanged\n"), std::string::npos) << r.out << err;
  EXPECT_EQ(count_of(err, "error: "), 1u) << err;
  const size_t error_line = err.find("error: ");
  EXPECT_TRUE(error_line != std::string::npos &&
              err.substr(error_line, err.find('\n', error_line) - error_line).find("No space left on device") !=
                  std::string::npos)
      << err;
  // /boot holds what it held (and the kernel package's files): no partial image, no directory.
  for (const auto& line : lines_of(r.out)) {
    if (!line.starts_with("in boot: ")) continue;
    const std::string name = line.substr(9);
    EXPECT_TRUE(fs::exists(in_root("/tmp/full-boot/saved") / name)) << "left in /boot: " << name;
  }
  EXPECT_NE(r.out.find("retry: 0\nstatus: installed\n"), std::string::npos)
      << r.out << read_file(in_root("/tmp/full-boot/retry.out"));
  fs::remove_all(in_root("/tmp/full-boot"));
}

// The manual pages are where man looks for them.
TEST_F(DebianSystem, ManualPagesAreInstalled) {
  for (const char* page : {"8 tovrel", "1 tovrel-ls", "1 tovrel-uki", "8 update-initramfs", "5 tovrel.conf",
                           "7 tovrel.bootup", "7 tovrel.cmdline"}) {
    SCOPED_TRACE(page);
    const std::string section = std::string(page).substr(0, 1), name = std::string(page).substr(2);
    const RunResult r = in_system(root(), std::string("man -w ") + page);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/usr/share/man/man" + section + "/" + name + "." + section + ".gz\n");
  }
  const struct {
    const char* page;
    std::vector<const char*> words;
  } texts[] = {{"5 tovrel.conf", {"/etc/tovrel.conf.d/*.conf", "microcode = yes|no"}},
               {"7 tovrel.cmdline", {"rd.luks.name=", "rootwait"}}};
  for (const auto& [page, words] : texts) {
    SCOPED_TRACE(page);
    const RunResult text = in_system(root(), std::string("MANWIDTH=80 man -P cat ") + page, "TERM=dumb");
    EXPECT_EQ(text.status, 0) << text.err;
    for (const char* word : words) EXPECT_NE(text.out.find(word), std::string::npos) << word << "\n" << text.out;
  }
}

// kernel-install add: the plugin stages the image as initrd for the plugins after it, unless an
// initrd is given, install.conf chooses another generator, or Debian's linker plugin links the
// kernel package's /boot/initrd.img-<version> in (then that is the one initrd, and nothing is
// built). A plugin of the test's own keeps what is staged.
struct KernelInstallCase {
  const char* name;
  std::string install_conf;  // /etc/kernel/install.conf
  std::string extra_args;
  bool mask_linker;          // /etc/kernel/install.d/<the linker> -> /dev/null
  std::string staged;        // the names of the staged initrds, one a line
};

TEST_F(DebianSystem, KernelInstallStagesOneInitrd) {
  // Debian's linker: 85-initrd.install in systemd 252, 55-initrd.install in 257.
  std::string linker;
  for (const char* name : {"55-initrd.install", "85-initrd.install"}) {
    if (fs::exists(in_root("/usr/lib/kernel/install.d/" + std::string(name)))) linker = name;
  }
  ASSERT_FALSE(linker.empty()) << "no Debian linker plugin in /usr/lib/kernel/install.d";
  const std::string linked = "initrd.img-" + kver_ + "\n";
  const KernelInstallCase cases[] = {
      {"no initrd given", "", "", false, linked},
      {"an initrd given", "", " /tmp/given-initrd", false, ""},
      {"tovrel chosen in install.conf", "initrd_generator=tovrel\n", "", false, linked},
      {"another generator chosen in install.conf", "initrd_generator=other\n", "", false, linked},
      {"the linker masked", "", "", true, "initrd\n"},
      {"masked, and an initrd given", "", " /tmp/given-initrd", true, ""},
  };
  const fs::path keep = in_root("/etc/kernel/install.d/90-keep-staged.install");
  std::ofstream(keep) << "#!/bin/sh\n[ \"$1\" = add ] || exit 0\nrm -rf /tmp/staged && mkdir /tmp/staged\n"
                         "for f in \"$KERNEL_INSTALL_STAGING_AREA\"/initrd*; do\n"
                         "  [ -e \"$f\" ] && cp -L \"$f\" /tmp/staged/ && echo \"${f##*/}\" >> /tmp/staged.names\n"
                         "done\nexit 0\n";
  fs::permissions(keep, fs::perms(0755));
  std::ofstream(in_root("/tmp/given-initrd")) << "given";
  const FileState image = state_of(in_root(image_path()));
  const fs::path mask = in_root("/etc/kernel/install.d/" + linker);
  for (const KernelInstallCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(in_root("/tmp/staged.names"));
    fs::remove(mask);
    if (c.mask_linker) fs::create_symlink("/dev/null", mask);
    std::ofstream(in_root("/etc/kernel/install.conf")) << c.install_conf;
    const RunResult r = in_system(root(), "kernel-install add " + kver_ + " " + vmlinuz_path() + c.extra_args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(in_root("/tmp/staged.names")), c.staged) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "wrote initramfs-linux-"), c.staged == "initrd\n" ? 1u : 0u) << r.err;
    if (c.staged == linked) {
      EXPECT_EQ(read_file(in_root("/tmp/staged/initrd.img-" + kver_)), image.bytes);
    } else if (!c.staged.empty()) {
      EXPECT_TRUE(image_entries(in_root("/tmp/staged/initrd")).has_value()) << r.out << r.err;
    }
  }
  fs::remove(keep);
  fs::remove(mask);
  fs::remove(in_root("/etc/kernel/install.conf"));
  fs::remove_all(in_root("/tmp/staged"));
  fs::remove(in_root("/tmp/staged.names"));
}

// "uki = yes" with an ESP mounted at /boot/efi: installing the kernel package writes
// <ESP>/EFI/Linux/<machine-id>-<version>.efi of that kernel and its fresh image with
// /etc/kernel/cmdline, update-initramfs rewrites it, removing the kernel package removes it, and
// with a key and certificate set it is signed. Without an ESP the hook fails with one line and
// removing only warns. The ESP is a FAT file system where this machine's kernel can mount one,
// else a tmpfs: the hook asks only that something is mounted there.
TEST_F(DebianSystem, UkiHooksWriteAndRemoveTheUnifiedKernelImageOnTheEsp) {
  const fs::path keys = in_root("/etc/tovrel-test");
  fs::create_directories(keys);
  const RunResult key = run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     (keys / "db.key").string(), "-out", (keys / "db.crt").string(), "-subj",
                                     "/CN=tovrel-test", "-days", "30"});
  ASSERT_EQ(key.status, 0) << key.err;
  fs::remove_all(in_root("/tmp/uki"));
  fs::create_directories(in_root("/tmp/uki"));
  const RunResult fat = run_command({"mkfs.vfat", "-C", in_root("/tmp/uki/esp.img").string(), "65536"});
  ASSERT_EQ(fat.status, 0) << fat.err;
  fs::copy_file(kernel_deb_, in_root("/tmp/linux-image.deb"), fs::copy_options::overwrite_existing);
  const std::string machine_id = "5b0c4d2e9a1f4e7d8c3b2a1908f7e6d5";
  const std::string saved_machine_id = read_file(in_root("/etc/machine-id"));
  std::ofstream(in_root("/etc/machine-id")) << machine_id << "\n";
  std::ofstream(in_root("/etc/kernel/cmdline")) << "root=/dev/vda ro\n";
  std::ofstream(in_root("/etc/tovrel.conf.d/70-uki.conf")) << "uki = yes\n";

  const std::string package = "linux-image-" + kver_;
  const std::string uki = "/boot/efi/EFI/Linux/" + machine_id + "-" + kver_ + ".efi";
  const std::string script =
      "/etc/kernel/postinst.d/tovrel " + kver_ + " " + vmlinuz_path() + " 2>/tmp/uki/no-esp.err\n"
      "echo \"no esp: $?\"\n"
      "mkdir -p /boot/efi\n"
      "if mount -t vfat -o loop /tmp/uki/esp.img /boot/efi 2>/dev/null; then echo 'esp: vfat'; else\n"
      "  mount -t tmpfs tmpfs /boot/efi; echo 'esp: tmpfs'; fi\n"
      "dpkg -i /tmp/linux-image.deb >/tmp/uki/install.out 2>&1\n"
      "echo \"install: $?\"\n"
      "cp " + uki + " /tmp/uki/installed.efi\n"
      "before=$(stat -c %i " + uki + ")\n"
      "update-initramfs -u >/tmp/uki/update.out 2>&1\n"
      "echo \"update: $?\"\n"
      "[ \"$(stat -c %i " + uki + ")\" != \"$before\" ] && echo 'update: rewritten'\n"
      "dpkg -r " + package + " >/tmp/uki/remove.out 2>&1\n"
      "echo \"remove: $?\"\n"
      "[ -e " + uki + " ] || echo 'remove: gone'\n"
      "printf 'uki-sign-key = /etc/tovrel-test/db.key\\nuki-sign-cert = /etc/tovrel-test/db.crt\\n' "
      ">> /etc/tovrel.conf.d/70-uki.conf\n"
      "dpkg -i /tmp/linux-image.deb >/tmp/uki/signed.out 2>&1\n"
      "echo \"signed install: $?\"\n"
      "cp " + uki + " /tmp/uki/signed.efi\n"
      "ls -A /boot/efi/EFI/Linux | sed 's/^/on the esp: /'\n"
      "umount /boot/efi\n"
      "/usr/share/tovrel/update-uki --remove " + kver_ + " 2>/tmp/uki/remove-no-esp.err\n"
      "echo \"remove without esp: $?\"\n";
  const RunResult r = in_system(root(), script, "DEBIAN_FRONTEND=noninteractive");
  fs::remove(in_root("/etc/tovrel.conf.d/70-uki.conf"));
  fs::remove(in_root("/etc/kernel/cmdline"));
  fs::remove(in_root("/tmp/linux-image.deb"));
  std::ofstream(in_root("/etc/machine-id")) << saved_machine_id;
  const auto logged = [&](const char* name) { return read_file(in_root("/tmp/uki/" + std::string(name))); };
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::cout << lines_of(r.out).at(1) << "\n";

  EXPECT_TRUE(logged("no-esp.err")
                  .ends_with("\ntovrel: uki = yes, but no EFI system partition is mounted at /boot/efi or /efi; "
                             "no unified kernel image for kernel " + kver_ + "\n"))
      << logged("no-esp.err");
  EXPECT_NE(r.out.find("no esp: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("install: 0\n"), std::string::npos) << r.out << logged("install.out");
  EXPECT_NE(r.out.find("update: 0\nupdate: rewritten\n"), std::string::npos) << r.out << logged("update.out");
  EXPECT_NE(r.out.find("remove: 0\nremove: gone\n"), std::string::npos) << r.out << logged("remove.out");
  EXPECT_NE(r.out.find("signed install: 0\non the esp: " + machine_id + "-" + kver_ + ".efi\n"), std::string::npos)
      << r.out << logged("signed.out");
  EXPECT_EQ(count_of(r.out, "on the esp: "), 1u) << r.out;
  EXPECT_NE(r.out.find("remove without esp: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(logged("remove-no-esp.err"),
            "tovrel: warning: uki = yes, but no EFI system partition is mounted at /boot/efi or /efi; the unified "
            "kernel image of kernel " + kver_ + ", if any, stays\n");

  // The installed file holds this kernel, its image as the hook built it, and the command line;
  // objdump and sbverify judge it, not our own reader.
  const std::string kernel = read_file(in_root(vmlinuz_path())), image = read_file(in_root(image_path()));
  for (const char* name : {"installed.efi", "signed.efi"}) {
    SCOPED_TRACE(name);
    const fs::path file = in_root("/tmp/uki/" + std::string(name));
    const std::string bytes = read_file(file);
    const auto sections = objdump_sections(file);
    EXPECT_EQ(section_bytes(bytes, sections, ".linux"), kernel);
    EXPECT_EQ(section_bytes(bytes, sections, ".cmdline"), "root=/dev/vda ro");
    EXPECT_TRUE(section_bytes(bytes, sections, ".osrel").value_or("").find("ID=debian") != std::string::npos);
    const auto initrd = section_bytes(bytes, sections, ".initrd");
    ASSERT_TRUE(initrd);
    const fs::path initrd_file = file.string() + ".initrd";
    std::ofstream(initrd_file) << *initrd;
    EXPECT_TRUE(image_entries(initrd_file)) << ".initrd is not a tovrel image";
  }
  EXPECT_EQ(section_bytes(read_file(in_root("/tmp/uki/signed.efi")), objdump_sections(in_root("/tmp/uki/signed.efi")),
                          ".initrd"),
            image);
  const std::string cert = (keys / "db.crt").string();
  EXPECT_EQ(run_command({"sbverify", "--cert", cert, in_root("/tmp/uki/signed.efi").string()}).status, 0);
  EXPECT_NE(run_command({"sbverify", "--cert", cert, in_root("/tmp/uki/installed.efi").string()}).status, 0);
  fs::remove_all(in_root("/tmp/uki"));
  // The key and certificate only: the directory also holds the file of the drop-in package that
  // TriggerRebuildsTheNewestKernelsImageOnce installed, which later builds still take.
  fs::remove(keys / "db.key");
  fs::remove(keys / "db.crt");
}

// Debian 13's dracut (106) and tovrel take each other's place, as their relations have it: both
// provide linux-initramfs-tool, tovrel conflicts with it and with dracut-core, whose
// /usr/bin/dracut would wake the kernel hook that a removed dracut leaves behind. apt, asked for
// one, removes the other and leaves no package half-configured, the kernel's dependency on an
// initramfs generator met; the kernel's image is then the one of the generator that stayed
// (dracut's trigger builds its image, tovrel's postinst rebuilds it), and the kernel hooks that
// dracut leaves behind do nothing. dracut comes offline, without what it only recommends (its
// packages and cpio fetched once by fetch-debs).
TEST_F(DebianSystem, DracutAndTovrelTakeEachOthersPlace) {
  if (release() == "bookworm") GTEST_SKIP() << "Debian 13's dracut";
  const RunResult fetched = run_command({kScripts + "fetch-debs", "--release", release(), "dracut", "dracut-core",
                                         "dracut-install", "cpio"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  const fs::path debs = lines_of(fetched.out).at(0);
  fs::create_directories(in_root("/tmp/dracut"));
  for (const auto& entry : fs::directory_iterator(debs)) {
    fs::copy_file(entry.path(), in_root("/tmp/dracut") / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  fs::copy_file(*deb_, in_root("/tmp/tovrel.deb"), fs::copy_options::overwrite_existing);
  const std::string packages = "dracut dracut-core dracut-install cpio tovrel";
  const auto states = [&] {
    return in_system(root(), "dpkg-query -W -f '${Package} ${db:Status-Abbrev}\\n' " + packages).out;
  };
  const auto tovrels_image = [&] {
    const auto entries = image_entries(in_root(image_path()));
    return entries && entries->contains("etc/initramfs/backend") && entries->contains("etc/initramfs/modules.load");
  };
  const auto nothing_half_done = [&] {
    const RunResult audit = in_system(root(), "dpkg --audit");
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
    EXPECT_EQ(audit.out, "");
    const RunResult check = in_system(root(), "apt-get check -q");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  };
  const std::string apt = "DEBIAN_FRONTEND=noninteractive";

  {
    SCOPED_TRACE("dracut where tovrel is");
    const RunResult r = in_system(root(), "apt-get install -y --no-install-recommends /tmp/dracut/*.deb 2>&1", apt);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Removing tovrel"), std::string::npos) << r.out;
    EXPECT_EQ(states(), "cpio ii \ndracut ii \ndracut-core ii \ndracut-install ii \ntovrel rc \n");
    ASSERT_TRUE(fs::exists(in_root(image_path())));
    EXPECT_FALSE(tovrels_image()) << image_path() << " is still tovrel's\n" << r.out;
    const RunResult ls = in_system(root(), "lsinitrd " + image_path());
    EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
    EXPECT_NE(ls.out.find("dracut modules:"), std::string::npos) << ls.out;
    nothing_half_done();
  }
  {
    SCOPED_TRACE("tovrel where dracut is");
    const RunResult r = in_system(root(), "apt-get install -y /tmp/tovrel.deb 2>&1", apt);
    EXPECT_EQ(r.status, 0) << r.out;
    // dracut-install, the helper that dracut-core depends on, may stay.
    EXPECT_EQ(states(), "cpio ii \ndracut rc \ndracut-core rc \ndracut-install ii \ntovrel ii \n");
    // dracut's image, rebuilt by tovrel's postinst.
    EXPECT_TRUE(tovrels_image()) << image_path() << " is not tovrel's\n" << r.out;
    for (const char* path : {"/usr/bin/dracut", "/usr/lib/kernel/install.d/50-dracut.install"}) {
      EXPECT_FALSE(fs::exists(in_root(path))) << path;
    }
    nothing_half_done();

    // The kernel package configured again, as an upgrade does: dracut's left-over hook finds no
    // dracut and does nothing, tovrel's builds the image.
    ASSERT_TRUE(fs::exists(in_root("/etc/kernel/postinst.d/dracut")));
    const RunResult hooks = in_system(root(),
                                      "run-parts --verbose --arg=" + kver_ + " --arg=" + vmlinuz_path() +
                                          " /etc/kernel/postinst.d 2>&1",
                                      "DEB_MAINT_PARAMS=configure");
    EXPECT_EQ(hooks.status, 0) << hooks.out;
    EXPECT_NE(hooks.out.find("executing /etc/kernel/postinst.d/dracut"), std::string::npos) << hooks.out;
    EXPECT_EQ(hooks.out.find("dracut: Generating"), std::string::npos) << hooks.out;
    EXPECT_TRUE(tovrels_image()) << hooks.out;
  }
}

TEST_F(DebianSystem, RemovingTheKernelRemovesItsImage) {
  ASSERT_TRUE(fs::exists(in_root(image_path())));
  record_post_update();
  const RunResult r = in_system(root(), "dpkg -r linux-image-" + kver_, "DEBIAN_FRONTEND=noninteractive");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(in_root(image_path())));
  // No post-update.d hook runs for a deletion: Debian 12's systemd-boot hook there would run
  // kernel-install add on the kernel just removed, fail, and fail the removal with it.
  EXPECT_EQ(read_file(in_root("/tmp/post-update.log")), "");
}

TEST_F(DebianSystem, PackageRemovesAndPurgesCleanly) {
  const RunResult removed = in_system(root(), "dpkg -r tovrel");
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  for (const char* path : {"/usr/bin/tovrel", "/usr/sbin/update-initramfs", "/usr/share/tovrel/init",
                           "/usr/share/tovrel/update-image", "/usr/lib/kernel/install.d/50-tovrel.install",
                           "/usr/share/man/man8/tovrel.8.gz"}) {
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
  EXPECT_EQ(r.out.find("no-manual-page"), std::string::npos) << r.out;
  std::cout << r.out;
}

}  // namespace
}  // namespace tovrel::testing
