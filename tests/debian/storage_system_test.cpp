// Whole Debian systems (Debian 12 and 13) on encrypted, LVM and md RAID storage, laid out as
// Debian's installer lays them out (tests/debian/make-layout-disks), booted in QEMU twice each
// with their release's stock kernel: with a generic image made outside (storage = luks lvm md, no
// host detection), and with the image the system makes for itself once tovrel's package is
// installed there and its kernel hook has run. Each boot must come out as clean as the system's
// user expects: systemd running with no failed unit and no device waited for in vain, /home
// mounted, swap on, the root read-write, the passphrase asked once; a separate /usr mounted by the
// image, as systemd wants it.
//
// The encrypted LVM system of Debian 12 is set up for remote unlock by its admin before the
// package goes in (dropbear-bin, the keys, systemd-networkd with DHCP), on copies of its disks
// that keep what the first boot did: the image it makes carries its NIC's driver and dropbear,
// and its second boot is unlocked over SSH alone, the system's own network up after the switch.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debian_support.h"
#include "support/process.h"
#include "support/qemu.h"
#include "support/ssh_client.h"
#include "support/boot_fixtures.h"
#include "support/temp_tree.h"

namespace tovrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBootLimit = 900s;  // systemd under software emulation, two of them side by side

// The layouts' disks of one release, made once per process (each test runs one layout).
const MadeDisks& layout_disks(const std::string& release) {
  static std::map<std::string, MadeDisks> disks;
  if (!disks.contains(release)) {
    disks[release] = make_disks({TOVREL_SOURCE_DIR "/tests/debian/make-layout-disks", "--release", release});
  }
  return disks[release];
}

struct Layout {
  std::string release;  // the Debian release of the system and its kernel
  const char* name;
  // The storage layers the kernel hook finds inside the system: those beneath the root and the
  // resume device. The raid system's LVM holds only /home and swap, which its own lvm2 activates.
  std::set<std::string> detected;
  // The system is set up for remote unlock before the package goes in, and the image it makes
  // is unlocked over SSH.
  bool remote_unlock = false;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.release << " " << l.name; }

const Layout kLayouts[] = {
    {"bookworm", "luks-lvm", {"luks", "lvm"}, true},
    {"bookworm", "lvm", {"lvm"}},
    {"bookworm", "raid", {"md"}},
    // A plain root whose /usr is an LV: detection looks beneath /usr too.
    {"bookworm", "usr", {"lvm"}},
    {"trixie", "luks-lvm", {"luks", "lvm"}},
    {"trixie", "lvm", {"lvm"}},
    {"trixie", "raid", {"md"}},
    // btrfs RAID1 over two disks, the root in the subvolume @rootfs: no layer beneath it.
    {"bookworm", "btrfs", {}},
};

class DebianStorageSystem : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the system's disks";
    ASSERT_TRUE(kernel().problem.empty()) << kernel().problem;
    const MadeDisks& d = disks();
    ASSERT_TRUE(d.problem.empty()) << d.problem;
    deb_ = built_package();
    if (!deb_) GTEST_SKIP() << "no tovrel_*_amd64.deb in " << package_dir().string() << " (scripts/package makes it)";
  }

  const StockKernel& kernel() const { return stock_kernel(TOVREL_SOURCE_DIR, GetParam().release); }
  const MadeDisks& disks() const { return layout_disks(GetParam().release); }

  std::string value(const std::string& key) const {
    const auto& values = disks().values;
    const auto it = values.find(std::string(GetParam().name) + "_" + key);
    return it == values.end() ? "" : it->second;
  }

  // Boots the system on its disks (never written: scratch drives) and the transfer disk with `image`,
  // typing the passphrase at the image's prompt unless `done` is given (it is asked as run_qemu
  // asks it), until the report is done. `nic` replaces "-nic none".
  Boot boot(const fs::path& image, const std::vector<std::string>& nic = {"-nic", "none"},
            const std::function<bool(const std::string&)>& done = nullptr) {
    const MadeDisks& d = disks();
    std::vector<std::string> argv = {"qemu-system-x86_64", "-cpu", "max", "-m", "1024", "-nographic", "-no-reboot",
                                     "-kernel", kernel().vmlinuz.string(), "-initrd", image.string()};
    argv.insert(argv.end(), nic.begin(), nic.end());
    // Every disk a -device of its own, in this order, so that the system's are vda, vdb... as the
    // system knows them, and the transfer disk comes last.
    const std::string disks = value("disks");
    size_t count = 0;
    for (size_t at = 0; at < disks.size(); ++count) {
      const size_t end = std::min(disks.find(',', at), disks.size());
      const std::string id = "disk" + std::to_string(count);
      const std::string file = disks.substr(at, end - at);
      if (keep_system_) {
        // A copy of the test's own, so that the second boot finds what the first set up.
        const fs::path copy = t_.path("system-" + file);
        if (!fs::exists(copy)) {
          const RunResult cp = run_command({"cp", "--sparse=always", (d.dir / file).string(), copy.string()});
          EXPECT_EQ(cp.status, 0) << cp.err;
          fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
        }
        argv.insert(argv.end(), {"-drive", "file=" + copy.string() + ",format=raw,if=none,id=" + id + ",cache=unsafe"});
      } else {
        for (auto& a : scratch_drive(d.dir / file, "if=none,id=" + id)) argv.push_back(std::move(a));
      }
      argv.insert(argv.end(), {"-device", "virtio-blk-pci,drive=" + id});
      at = end + 1;
    }
    // The transfer disk is written for real, without the guest's flushes: the test reads it once
    // QEMU is gone, from the host's page cache.
    argv.insert(argv.end(), {"-drive", "file=" + transfer_.string() + ",format=raw,if=none,id=transfer,cache=unsafe",
                             "-device", "virtio-blk-pci,drive=transfer,serial=tovrel-transfer"});
    argv.insert(argv.end(), {"-append", "console=ttyS0 panic=-1 no_timer_check " + value("cmdline")});
    std::vector<Reply> replies;
    if (!value("passphrase").empty() && !done) replies.push_back({"Passphrase for ", value("passphrase")});
    return run_qemu(argv, kBootLimit, kSystemBootEnds, replies, done);
  }

  // The transfer disk's part of remote unlock: what the system's admin sets up before installing
  // the package (before-install, which tovrel-report runs): Debian's dropbear-bin, the test's key
  // as /etc/tovrel/authorized_keys, a host key the test made (so that its known_hosts pins it),
  // the configuration, and systemd-networkd with DHCP on the wired NIC.
  void add_remote_unlock(const fs::path& in) {
    const RunResult debs =
        run_command({TOVREL_SOURCE_DIR "/tests/debian/fetch-debs", "dropbear-bin", "libtomcrypt1", "libtommath1"});
    ASSERT_EQ(debs.status, 0) << debs.err;
    fs::create_directories(in / "debs");
    for (const auto& deb : fs::directory_iterator(debs.out.substr(0, debs.out.find('\n')))) {
      fs::copy_file(deb.path(), in / "debs" / deb.path().filename());
    }
    const RunResult keygen =
        run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "admin", "-f", t_.path("admin").string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    fs::copy_file(t_.path("admin.pub"), in / "authorized_keys");
    const RunResult host_key = run_command({"dropbearkey", "-t", "ed25519", "-f", (in / "host_key").string()});
    ASSERT_EQ(host_key.status, 0) << host_key.err;
    const size_t line = host_key.out.find("ssh-ed25519 ");
    ASSERT_NE(line, std::string::npos) << host_key.out;
    port_ = free_loopback_port();
    std::ofstream(t_.path("known_hosts")) << "[127.0.0.1]:" << port_ << " "
                                          << host_key.out.substr(line, host_key.out.find('\n', line) - line) << "\n";
    std::ofstream(in / "remote-unlock.conf") << "remote-unlock = ssh\nssh-authorized-keys = /etc/tovrel/authorized_keys\n";
    std::ofstream(in / "wired.network") << "[Match]\nName=en* eth*\n\n[Network]\nDHCP=yes\n";
    std::ofstream(in / "before-install") << "set -e\n"
                                            "DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y ./debs/*.deb\n"
                                            "install -d -m 0755 /etc/tovrel /etc/tovrel.conf.d /etc/systemd/network\n"
                                            "install -m 0600 authorized_keys /etc/tovrel/authorized_keys\n"
                                            "install -m 0600 host_key /etc/tovrel/dropbear_ed25519_host_key\n"
                                            "install -m 0644 remote-unlock.conf /etc/tovrel.conf.d/50-remote-unlock.conf\n"
                                            "install -m 0644 wired.network /etc/systemd/network/20-wired.network\n"
                                            "systemctl enable systemd-networkd\n";
  }

  // The boot came out clean, as the system's user sees it.
  void expect_clean(const Boot& b) {
    const std::string& c = b.console;
    EXPECT_NE(c.find("tovrel-report: done"), std::string::npos) << c;
    EXPECT_NE(c.find("tovrel-report: multi-user.target active\n"), std::string::npos) << c;
    EXPECT_NE(c.find("tovrel-report: system running\n"), std::string::npos) << c;
    EXPECT_EQ(c.find("tovrel-report: failed unit"), std::string::npos) << c;
    EXPECT_EQ(c.find("Timed out waiting for device"), std::string::npos) << c;
    EXPECT_NE(c.find("tovrel-report: root options rw,"), std::string::npos) << c;
    if (!value("home").empty()) {
      EXPECT_NE(c.find("tovrel-report: home /dev/mapper/" + value("home") + " ext4\n"), std::string::npos) << c;
    }
    if (!value("swap").empty()) {
      EXPECT_NE(c.find("tovrel-report: swap " + value("swap") + "\n"), std::string::npos) << c;
    }
    // A btrfs root: mounted whole, from the subvolume the command line names.
    if (!value("fs_uuid").empty()) {
      EXPECT_NE(c.find("tovrel-report: root options rw,relatime,"), std::string::npos) << c;
      EXPECT_NE(c.find(",subvol=/@rootfs\n"), std::string::npos) << c;
      EXPECT_EQ(c.find("degraded"), std::string::npos) << c;
    }
    if (!value("usr").empty()) {
      EXPECT_NE(c.find("tovrel-report: usr " + value("usr") + "\n"), std::string::npos) << c;
    }
    EXPECT_EQ(c.find("Kernel panic"), std::string::npos) << c;
    // The passphrase is asked once, by the image; the real root's systemd-cryptsetup finds the
    // mapping open under the crypttab's name and does not ask again.
    EXPECT_EQ(count_of(c, "Passphrase for ") - count_of(c, ") answered over SSH"), value("passphrase").empty() ? 0u : 1u)
        << c;
    EXPECT_EQ(c.find("Please enter passphrase"), std::string::npos) << c;
    if (!value("crypttab_name").empty()) {
      EXPECT_NE(c.find("tovrel-report: unit systemd-cryptsetup@" + value("crypttab_name") +
                       ".service loaded active exited\n"),
                std::string::npos)
          << c;
    }
    if (!value("passphrase").empty()) {
      EXPECT_EQ(c.find(value("passphrase")), std::string::npos) << c;
    }
  }

  TempTree t_;
  std::optional<fs::path> deb_;
  fs::path transfer_;
  int port_ = 0;
  bool keep_system_ = false;  // the system's disks are copies that keep what a boot wrote
};

TEST_P(DebianStorageSystem, BootsCleanWithTheGenericImageAndWithTheOneItMakesItself) {
  // The boot tests' image for this release's kernel, made outside the system.
  const std::string release = GetParam().release;
  const fs::path generic =
      fs::path(release == "bookworm" ? TOVREL_SHARED_IMAGE_DIR : TOVREL_SHARED_IMAGE_DIR "-" + release) / "storage.img";
  ASSERT_TRUE(fs::exists(generic)) << generic << " is missing (the boot tests' SharedImages make it)";

  // The transfer disk: tovrel's package in, the image the system made out.
  const fs::path in = t_.path("transfer");
  fs::create_directories(in);
  fs::copy_file(*deb_, in / "tovrel.deb");
  std::ofstream(in / "kernel-version") << kernel().version << "\n";
  if (GetParam().remote_unlock) {
    add_remote_unlock(in);
    // The admin's setup (networkd enabled, the package in) stays for the second boot.
    keep_system_ = true;
  }
  ASSERT_FALSE(HasFailure());
  transfer_ = t_.path("transfer.img");
  const RunResult mkfs = run_command({"mkfs.ext4", "-q", "-F", "-d", in.string(), transfer_.string(), "64M"});
  ASSERT_EQ(mkfs.status, 0) << mkfs.err;

  {
    SCOPED_TRACE("the generic image");
    // The system's NIC is there for the image it makes to find.
    const Boot b = boot(generic, GetParam().remote_unlock ? std::vector<std::string>{"-nic", "user,model=virtio-net-pci,restrict=on"}
                                                          : std::vector<std::string>{"-nic", "none"});
    if (GetParam().remote_unlock) {
      EXPECT_NE(b.console.find("tovrel-report: before-install: 0\n"), std::string::npos) << b.console;
      EXPECT_NE(b.console.find("tovrel-report: note: remote unlock: SSH host key SHA256:"), std::string::npos) << b.console;
    }
    expect_clean(b);
    EXPECT_NE(b.console.find("tovrel-report: apt-get install ./tovrel.deb: 0\n"), std::string::npos) << b.console;
    EXPECT_NE(b.console.find("tovrel-report: kernel hook: 0\n"), std::string::npos) << b.console;
    // Detection inside the system finds the whole stack beneath the root.
    const size_t at = b.console.find("tovrel-report: auto-detected storage layers: ");
    if (GetParam().detected.empty()) {
      EXPECT_EQ(at, std::string::npos) << b.console;
    } else {
      ASSERT_NE(at, std::string::npos) << b.console;
    }
    std::set<std::string> detected;
    std::string line = at == std::string::npos ? "" : b.console.substr(at, b.console.find('\n', at) - at);
    line.erase(0, line.find(": ", line.find("layers")) + 2);
    for (size_t i = 0; i < line.size();) {
      const size_t end = std::min(line.find(", ", i), line.size());
      detected.insert(line.substr(i, end - i));
      i = end + 2;
    }
    EXPECT_EQ(detected, GetParam().detected) << b.console;
  }
  const fs::path made = t_.path("initrd.img");
  const RunResult dump =
      run_command({"debugfs", "-R", "dump /initrd.img " + made.string(), transfer_.string()});
  ASSERT_TRUE(fs::exists(made) && fs::file_size(made) > 0) << dump.err;
  ASSERT_TRUE(image_entries(made)) << "the image the system made is not a tovrel image";
  if (!GetParam().remote_unlock) {
    SCOPED_TRACE("the image the system made");
    expect_clean(boot(made));
    return;
  }
  SCOPED_TRACE("the image the system made, unlocked over SSH");
  SshLogin login;
  std::thread logins;
  const Boot b = boot(made, forwarded_nic(port_), [&](const std::string& console) {
    if (!logins.joinable() && console.find("Passphrase for ") != std::string::npos) {
      logins = std::thread([&] { login = run_ssh(port_, t_.path("known_hosts"), t_.path("admin"), "", value("passphrase") + "\n"); });
    }
    return false;
  });
  if (logins.joinable()) logins.join();
  expect_clean(b);
  EXPECT_EQ(login.status, 0) << login.output;
  EXPECT_NE(login.output.find("tovrel-init: unlocked "), std::string::npos) << login.output;
  EXPECT_EQ(count_of(b.console, ") answered over SSH"), 1u) << b.console;
  // The system's own network came up after the initramfs took its one down (`quiet` leaves the
  // init's lines of progress out).
  EXPECT_NE(b.console.find(": DHCPv4 address 10.0.2.15/24 acquired from 10.0.2.2\n"), std::string::npos) << b.console;
  std::vector<std::string> links;
  for (const auto& line : lines_of(b.console)) {
    if (line.find("tovrel-report: link ") != std::string::npos) links.push_back(line);
  }
  EXPECT_TRUE(links.size() == 1 && links.front().ends_with(" up")) << b.console;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DebianStorageSystem, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return info.param.release == "bookworm" ? name : info.param.release + "_" + name;
                         });

}  // namespace
}  // namespace tovrel::testing
