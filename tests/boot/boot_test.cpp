// Boots images made by the built tovrel in QEMU (software emulation) with Debian's stock
// kernel. Each root disk is made here, without loop mounts; its /sbin/init is boot_marker,
// which prints the root it finds mounted and powers the machine off. The boots named "OnTrixie"
// boot Debian 13's kernel with images that the built tovrel made on a Debian 13 system (with its
// cryptsetup, its systemd's token plugin and EFI stub).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/qemu.h"
#include "support/qemu_monitor.h"
#include "support/ssh_client.h"
#include "support/boot_fixtures.h"
#include "support/temp_tree.h"

namespace tovrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A boot, from QEMU's start until it powers off or shows what the test waits for, ends by force
// after this long. Under software emulation on a loaded machine a boot takes 10 to 30 s.
constexpr auto kBootLimit = 240s;

constexpr std::string_view kFsUuid = "5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f";
constexpr std::string_view kPartUuid = "0d5e7a8c-1f2b-4d3e-9a8b-7c6d5e4f3a2b";
constexpr std::string_view kLabel = "tovrelroot";
constexpr std::string_view kModuleFailure = "tovrel-init: failed to load module ";
// The init's hint as it starts the rescue shell.
constexpr std::string_view kRescueHint = ": exit it to try the boot again";
// The lines after which a boot that failed goes no further by itself.
const std::vector<std::string> kFailed = {"staying up", std::string(kRescueHint)};

const StockKernel& stock_kernel(const std::string& release = "bookworm") {
  return tovrel::testing::stock_kernel(TOVREL_SOURCE_DIR, release);
}

// The releases a boot may run on, and the suffix of the test names of the later ones.
const std::string kReleases[] = {"bookworm", "trixie"};
std::string release_suffix(const std::string& release) {
  return release == "bookworm" ? "" : "On" + std::string(1, char(std::toupper(release[0]))) + release.substr(1);
}

enum class FsType { Ext4, Xfs, Btrfs };
enum class Bus { VirtioBlk, Nvme, Ahci };

void run_ok(const std::vector<std::string>& argv) {
  const RunResult r = run_command(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " failed: " << r.out << r.err;
}

// The root file system's tree: the marker as /sbin/init and the places the init moves its mounts to.
fs::path make_root_tree(const TempTree& t) {
  for (const char* dir : {"rootfs/dev", "rootfs/proc", "rootfs/sys", "rootfs/run", "rootfs/sbin"}) t.mkdir(dir);
  const fs::path init = t.path("rootfs/sbin/init");
  fs::copy_file(TOVREL_BOOT_MARKER, init);
  fs::permissions(init, fs::perms(0755));
  return t.path("rootfs");
}

// A file system image holding the root tree, with UUID kFsUuid and label kLabel.
void make_file_system(const TempTree& t, FsType type, const fs::path& file) {
  const fs::path tree = make_root_tree(t);
  if (type == FsType::Ext4) {
    run_ok({"mkfs.ext4", "-q", "-F", "-U", std::string(kFsUuid), "-L", std::string(kLabel), "-d", tree.string(),
            file.string(), "64M"});
    return;
  }
  if (type == FsType::Btrfs) {
    { std::ofstream(file.string()).flush(); }
    fs::resize_file(file, 256u << 20);
    run_ok({"mkfs.btrfs", "-q", "-f", "-U", std::string(kFsUuid), "-L", std::string(kLabel), "--rootdir",
            tree.string(), file.string()});
    return;
  }
  // mkfs.xfs fills a new file system from a prototype file; 300 MiB is its smallest size.
  const std::string proto = "boot\n0 0\nd--755 0 0\nsbin d--755 0 0\ninit ---755 0 0 " +
                            (tree / "sbin/init").string() + "\n$\ndev d--755 0 0\n$\nproc d--755 0 0\n$\n" +
                            "sys d--755 0 0\n$\nrun d--755 0 0\n$\n$\n";
  const fs::path proto_file = t.write("xfs.proto", proto);
  { std::ofstream(file.string()).flush(); }
  fs::resize_file(file, 300u << 20);
  run_ok({"mkfs.xfs", "-q", "-f", "-m", "uuid=" + std::string(kFsUuid), "-L", std::string(kLabel), "-p",
          proto_file.string(), file.string()});
}

// The disk: the file system alone, or on the one partition of a GPT disk with PARTUUID kPartUuid.
fs::path make_disk(const TempTree& t, FsType type, bool gpt) {
  if (!gpt) {
    const fs::path disk = t.path("disk.img");
    make_file_system(t, type, disk);
    return disk;
  }
  const fs::path part = t.path("part.img"), disk = t.path("disk.img");
  make_file_system(t, type, part);
  { std::ofstream(disk.string()).flush(); }
  fs::resize_file(disk, fs::file_size(part) + (2u << 20));
  const fs::path table = t.write("gpt.sfdisk", "label: gpt\nstart=2048, size=" +
                                                   std::to_string(fs::file_size(part) / 512) +
                                                   ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=" +
                                                   std::string(kPartUuid) + "\n");
  run_ok({"sh", "-c", "sfdisk -q \"$0\" < \"$1\"", disk.string(), table.string()});
  run_ok({"dd", "if=" + part.string(), "of=" + disk.string(), "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
  return disk;
}

std::vector<std::string> disk_arguments(Bus bus, const fs::path& disk) {
  const std::string drive = "file=" + disk.string() + ",format=raw";
  switch (bus) {
    case Bus::VirtioBlk:
      return {"-drive", drive + ",if=virtio"};
    case Bus::Nvme:
      return {"-drive", drive + ",if=none,id=root", "-device", "nvme,drive=root,serial=tovrel"};
    case Bus::Ahci:
      return {"-drive",  drive + ",if=none,id=root", "-device", "ahci,id=ahci",
              "-device", "ide-hd,drive=root,bus=ahci.0"};
  }
  return {};
}

// The image for the stock kernel, made by the built tovrel with the bundled init and the toybox
// backend, with `firmware` as the host's /lib/firmware if given (an empty one otherwise),
// `config` as the configuration file (TOVREL_CONFIG) if given, `crypttab` as the host's
// /etc/crypttab if given, and `lvm_conf` as the host's only file in /etc/lvm if given (this
// machine's /etc/lvm otherwise).
fs::path make_image(const TempTree& t, const std::vector<std::string>& options,
                    const std::optional<fs::path>& firmware = std::nullopt, const std::string& config = "",
                    const std::string& crypttab = "", const std::string& lvm_conf = "") {
  std::vector<std::string> args = {stock_kernel().version, "--init-bin", TOVREL_INIT_BINARY};
  args.insert(args.end(), options.begin(), options.end());
  HostBinds binds;
  binds.lib_modules = stock_kernel().lib_modules;
  binds.firmware = firmware;
  if (!crypttab.empty()) binds.etc = t.write("etc/crypttab", crypttab).parent_path();
  if (!lvm_conf.empty()) binds.etc_lvm = t.write("etc-lvm/lvm.conf", lvm_conf).parent_path();
  std::map<std::string, std::optional<std::string>> env = {{"TOVREL_BACKEND_DIR", TOVREL_BACKEND_DIR}};
  if (!config.empty()) env["TOVREL_CONFIG"] = t.write("tovrel.conf", config).string();
  const RunResult r = run_tovrel(binds, t.root(), args, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return t.path("initramfs-linux-" + stock_kernel().version + ".img");
}

// An image that several boots use unchanged: made once per run by SharedImages.Build (the
// boot_setup_shared_images test, which every boot test needs), so that boots differing only in
// the command line or the disks attached do not each pay for a build at zstd's level 22.
struct SharedImage {
  std::string name;
  std::vector<std::string> options;
  std::string config;         // the configuration file, if any
  std::string crypttab = "";  // the host's /etc/crypttab, if any
  std::string needs = "";     // a file of this machine without which the image is not made
  std::string lvm_conf = "";  // the host's /etc/lvm/lvm.conf, if not this machine's
  std::string release = "bookworm";  // the kernel's, and the host's: another's is made on a system of it
};

// A German layout from Debian's console-data, for the boots that type on the VGA console's keyboard.
constexpr const char* kGermanKeymap = "/usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz";
const std::string kGermanConfig = "storage = luks\nkeymap = " + std::string(kGermanKeymap) + "\n";

// A crypttab that names the storage disks' LUKS disk by its /dev/disk/by-uuid/ link, with
// discards allowed, their GPT partition by its name, with no limit on the tries, and the LUKS
// volume inside LVM by /dev/<vg>/<lv>. The disks' manifest must show these values
// (tests/boot/make-storage-disks sets them).
constexpr std::string_view kCrypttabLuksUuid = "ae2490a9-86be-4745-bac6-4b86bb685622";
constexpr std::string_view kCrypttabPartLabel = "tovrel-crypt-part";
constexpr std::string_view kCrypttabVolume = "cryptvg/secret";
const std::string kCrypttabLines[] = {
    "byuuid /dev/disk/by-uuid/" + std::string(kCrypttabLuksUuid) + " none luks,discard",
    "bypartlabel PARTLABEL=" + std::string(kCrypttabPartLabel) + " none luks,tries=0",
    "onlvm /dev/" + std::string(kCrypttabVolume) + " none luks",
};
const std::string kCrypttab = kCrypttabLines[0] + "\n" + kCrypttabLines[1] + "\n" + kCrypttabLines[2] + "\n";
// The image has it as the host has it: put in by `files =`, as the build does not read it
// without host detection.
const std::string kCrypttabConfig = "storage = luks lvm md\nfiles = /etc/crypttab\n";

// The TSS2 library that an image with TPM2 unlocking needs from this machine (scripts/setup).
constexpr const char* kTss2Esys = "/usr/lib/x86_64-linux-gnu/libtss2-esys.so.0";

// A host whose LVM sees no second virtio disk.
constexpr std::string_view kLvmConfWithoutVdb = "devices {\n\tglobal_filter = [ \"r|^/dev/vdb$|\" ]\n}\n";

// nvme on a machine without NVMe: a module named with -m loads whatever the hardware.
const std::vector<std::string> kVirtioExt4 = {"--no-default-modules", "--no-auto-root-modules", "-m", "crc32c_generic",
                                              "-m", "virtio_pci", "-m", "virtio_blk", "-m", "ext4", "-m", "nvme"};
const SharedImage kSharedImages[] = {
    {"virtio-ext4", kVirtioExt4, ""},
    {"default-list", {"--no-auto-root-modules"}, ""},
    {"most-drivers", {"--no-auto-root-modules"}, "drivers = most\n"},
    {"network", {"--no-auto-root-modules"}, "network = yes\n"},
    {"storage", {"--no-auto-root-modules"}, "storage = luks lvm md\n"},
    {"storage-german", {"--no-auto-root-modules"}, kGermanConfig, "", kGermanKeymap},
    {"storage-crypttab", {"--no-auto-root-modules"}, kCrypttabConfig, kCrypttab},
    {"storage-tpm2", {"--no-auto-root-modules"}, "storage = luks lvm md\nluks-tokens = tpm2\n", "", kTss2Esys},
    {"storage-lvm-filter", {"--no-auto-root-modules"}, "storage = luks lvm md\n", "", "", std::string(kLvmConfWithoutVdb)},
    // Debian 13's: made on a Debian 13 system (its TSS2 libraries come with it).
    {"storage", {"--no-auto-root-modules"}, "storage = luks lvm md\n", "", "", "", "trixie"},
    {"storage-tpm2", {"--no-auto-root-modules"}, "storage = luks lvm md\nluks-tokens = tpm2\n", "", "", "", "trixie"},
};

// Each release's images have a directory of their own (bookworm's the plain one), so that the
// setups of two releases can run side by side.
fs::path shared_image_dir(const std::string& release) {
  return release == "bookworm" ? fs::path(TOVREL_SHARED_IMAGE_DIR)
                               : fs::path(TOVREL_SHARED_IMAGE_DIR "-" + release);
}

// A Debian system of another release (prepare-debian-system --release R --storage: the Debian
// storage systems' tree, cryptsetup, lvm2, mdadm and systemd-cryptsetup with it) holding that
// release's stock kernel and the built tovrel, its init and backend under /usr/local: where
// images for that release are made as tovrel makes them on such a host, with its programs,
// libraries and paths. Unpacked once per process.
struct ReleaseHost {
  fs::path root;
  std::string problem;  // why there is none
};

const ReleaseHost& release_host(const std::string& release) {
  static std::map<std::string, ReleaseHost> hosts;
  static TempTree t;
  if (hosts.contains(release)) return hosts[release];
  ReleaseHost& h = hosts[release];
  const StockKernel& k = stock_kernel(release);
  if (!k.problem.empty()) {
    h.problem = k.problem;
    return h;
  }
  const RunResult tar =
      run_command({TOVREL_SOURCE_DIR "/tests/debian/prepare-debian-system", "--release", release, "--storage"});
  if (tar.status != 0) {
    h.problem = "prepare-debian-system --release " + release + " --storage failed: " + tar.err;
    return h;
  }
  const fs::path root = t.path(release);
  fs::create_directories(root);
  const std::string kernel_root = k.lib_modules.parent_path().parent_path().string();
  const std::string script =
      "set -e\n"
      "tar -C \"$0\" --numeric-owner -xf \"$1\"\n"
      "mkdir -p \"$0/usr/lib/modules\" \"$0/usr/local/bin\" \"$0/usr/local/share/tovrel\"\n"
      "cp -a \"$2/lib/modules/$3\" \"$0/usr/lib/modules/\"\n"
      "cp \"$2/boot/config-$3\" \"$0/boot/\"\n"
      "cp \"$4\" \"$0/usr/local/bin/tovrel\"\n"
      "cp \"$5\" \"$0/usr/local/share/tovrel/init\"\n"
      "cp -a \"$6\" \"$0/usr/local/share/tovrel/backends\"\n";
  const RunResult made = run_command({"sh", "-c", script, root.string(), tar.out.substr(0, tar.out.find('\n')),
                                      kernel_root, k.version, TOVREL_BINARY, TOVREL_INIT_BINARY, TOVREL_BACKEND_DIR});
  if (made.status != 0) {
    h.problem = "failed to make the " + release + " system: " + made.err;
    return h;
  }
  h.root = root;
  return h;
}

// The image of `options` and `config` for the stock kernel of `release`, made by the built tovrel
// inside that release's system (tests/debian/in-chroot), moved to `file`.
void make_release_image(const std::string& release, const std::vector<std::string>& options,
                        const std::string& config, const fs::path& file) {
  const ReleaseHost& h = release_host(release);
  ASSERT_TRUE(h.problem.empty()) << h.problem;
  const std::string dir = "/tmp/image-" + std::to_string(::getpid()) + "-" + file.stem().string();
  fs::remove_all(h.root / dir.substr(1));
  fs::create_directories(h.root / dir.substr(1));
  std::ofstream(h.root / dir.substr(1) / "tovrel.conf") << config;
  std::string command = "cd " + dir + " && TOVREL_CONFIG=" + dir +
                        "/tovrel.conf TOVREL_BACKEND_DIR=/usr/local/share/tovrel/backends tovrel " +
                        stock_kernel(release).version + " --init-bin /usr/local/share/tovrel/init";
  for (const auto& option : options) command += " " + option;
  const RunResult r = run_command({TOVREL_SOURCE_DIR "/tests/debian/in-chroot", h.root.string(), "sh", "-c", command});
  ASSERT_EQ(r.status, 0) << "tovrel on " << release << ": " << r.out << r.err;
  fs::rename(h.root / dir.substr(1) / ("initramfs-linux-" + stock_kernel(release).version + ".img"), file);
  fs::remove_all(h.root / dir.substr(1));
}

// Makes `which` in the shared directory, replacing what is there; a reader never sees half an image.
void make_shared_image(const SharedImage& which) {
  const fs::path dir = shared_image_dir(which.release);
  const fs::path file = dir / (which.name + ".img");
  const fs::path part = fs::path(file).concat(".part-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  if (which.release != "bookworm") {
    make_release_image(which.release, which.options, which.config, part);
    if (!::testing::Test::HasFailure()) fs::rename(part, file);
    return;
  }
  TempTree t;
  const fs::path made = make_image(t, which.options, std::nullopt, which.config, which.crypttab, which.lvm_conf);
  if (::testing::Test::HasFailure()) return;
  fs::copy_file(made, part, fs::copy_options::overwrite_existing);
  fs::rename(part, file);
}

// The image of `options` and `config`: the shared one when one matches (made here if this run
// has none yet, as when a boot test runs on its own), else one made in `t` (bookworm's alone).
fs::path image_for(const TempTree& t, const std::vector<std::string>& options, const std::string& config = "",
                   const std::string& crypttab = "", const std::string& lvm_conf = "",
                   const std::string& release = "bookworm") {
  for (const auto& shared : kSharedImages) {
    if (shared.options != options || shared.config != config || shared.crypttab != crypttab ||
        shared.lvm_conf != lvm_conf || shared.release != release) {
      continue;
    }
    const fs::path file = shared_image_dir(release) / (shared.name + ".img");
    if (!fs::exists(file)) make_shared_image(shared);
    return file;
  }
  EXPECT_EQ(release, "bookworm") << "no shared image of " << release << " for these options";
  return make_image(t, options, std::nullopt, config, crypttab, lvm_conf);
}

// The emulated CPU: "max" has every feature QEMU emulates, among them the SSE4.2 and PCLMULQDQ
// that the stock kernel's accelerated crc32c and crct10dif modules need; "" is QEMU's default
// CPU, which lacks them.
constexpr const char* kCpuMax = "max";
constexpr const char* kCpuDefault = "";

// Boots `image`, reading the console until QEMU exits (the marker powers off; a panic with
// panic=-1 ends it too) or a whole line containing one of `stop_at` has appeared.
Boot boot(const fs::path& image, const std::vector<std::string>& disk, const std::string& command_line,
          const std::vector<std::string>& stop_at = {}, const std::string& cpu = kCpuMax,
          const std::vector<Reply>& replies = {}, const std::string& memory = "512",
          const std::string& release = "bookworm", const std::function<bool(const std::string&)>& done = nullptr) {
  std::vector<std::string> argv = {"qemu-system-x86_64", "-m",     memory,  "-nographic",
                                   "-no-reboot",         "-nic",   "none", "-kernel",
                                   stock_kernel(release).vmlinuz.string(), "-initrd", image.string()};
  if (!cpu.empty()) argv.insert(argv.begin() + 1, {"-cpu", cpu});
  argv.insert(argv.end(), disk.begin(), disk.end());
  // no_timer_check: on a loaded machine the emulated timer can lag the kernel's early check of
  // the IO-APIC timer, which then panics ("IO-APIC + timer doesn't work!").
  // loglevel=4: the kernel as quiet on the console as `quiet` makes it, while the init still
  // says its progress, which `quiet` would leave out.
  argv.insert(argv.end(), {"-append", "console=ttyS0 panic=-1 loglevel=4 no_timer_check " + command_line});
  return run_qemu(argv, kBootLimit, stop_at, replies, done);
}

std::vector<std::string> lines_with(const std::string& text, std::string_view what) {
  std::vector<std::string> lines;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// The modules the kernel had when the marker ran, which is after the switch.
std::set<std::string> marker_modules(const std::string& console) {
  std::set<std::string> names;
  const auto line = lines_with(console, "tovrel-boot-marker: modules");
  if (line.empty()) return names;
  std::istringstream words(line[0].substr(std::string_view("tovrel-boot-marker: modules").size()));
  for (std::string word; words >> word;) names.insert(word);
  return names;
}

// What the init's module loader left to the real system, as it said before the switch.
std::set<std::string> left_modules(const std::string& console) {
  std::set<std::string> names;
  constexpr std::string_view kLeft = "tovrel-init: left to the real system: ";
  const auto line = lines_with(console, kLeft);
  if (line.empty()) return names;
  std::istringstream words(line[0].substr(kLeft.size()));
  for (std::string word; std::getline(words, word, ',');) names.insert(word.substr(word.find_first_not_of(' ')));
  return names;
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(stock_kernel().problem.empty()) << stock_kernel().problem;
  }
  TempTree t_;
};

// Makes this run's shared images of one release, afresh: the binary under test may have changed
// since the last.
void build_shared_images(const std::string& release) {
  if (const auto reason = namespace_unavailable_reason()) GTEST_SKIP() << *reason;
  ASSERT_TRUE(stock_kernel(release).problem.empty()) << stock_kernel(release).problem;
  const fs::path dir = shared_image_dir(release);
  fs::remove_all(dir);
  for (const auto& shared : kSharedImages) {
    if (shared.release != release) continue;
    SCOPED_TRACE(shared.name);
    if (!shared.needs.empty() && !fs::exists(shared.needs)) {
      std::cout << "not making " << shared.name << ".img: " << shared.needs << " is missing (run scripts/setup)\n";
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    make_shared_image(shared);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::cout << "made " << (dir / (shared.name + ".img")).string() << " in " << took.count() << " s\n";
  }
}

TEST(SharedImages, Build) { build_shared_images("bookworm"); }

// Debian 13's, and its EFI stub (systemd 257's) for the unified kernel image, from its system.
TEST(SharedImages, BuildOnTrixie) {
  build_shared_images("trixie");
  if (HasFailure() || IsSkipped()) return;
  const fs::path stub = release_host("trixie").root / "usr/lib/systemd/boot/efi/linuxx64.efi.stub";
  ASSERT_TRUE(fs::exists(stub)) << stub;
  const fs::path file = shared_image_dir("trixie") / "linuxx64.efi.stub";
  const fs::path part = fs::path(file).concat(".part-" + std::to_string(::getpid()));
  fs::copy_file(stub, part, fs::copy_options::overwrite_existing);
  fs::rename(part, file);
}

struct BootCase {
  const char* name;
  FsType fs;
  bool gpt;
  Bus bus;
  std::string root;                  // the root= argument
  std::vector<std::string> modules;  // -m, in order
  std::string mounted;               // device and type of the root the marker must see
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootsToRoot : public BootTest, public ::testing::WithParamInterface<BootCase> {};

// A stock kernel's ext4 and xfs want crc32c before them, a soft dependency modules.dep does not record.
const BootCase kBootCases[] = {
    {"Ext4OnVirtioBlk", FsType::Ext4, false, Bus::VirtioBlk, "/dev/vda",
     {"crc32c_generic", "virtio_pci", "virtio_blk", "ext4", "nvme"}, "/dev/vda ext4"},
    {"Ext4OnNvme", FsType::Ext4, false, Bus::Nvme, "/dev/nvme0n1", {"crc32c_generic", "nvme", "ext4"},
     "/dev/nvme0n1 ext4"},
    {"Ext4OnSataBehindAhci", FsType::Ext4, false, Bus::Ahci, "/dev/sda", {"crc32c_generic", "ahci", "sd_mod", "ext4"},
     "/dev/sda ext4"},
    {"RootByUuid", FsType::Ext4, false, Bus::VirtioBlk, "UUID=" + std::string(kFsUuid),
     {"crc32c_generic", "virtio_pci", "virtio_blk", "ext4"}, "/dev/vda ext4"},
    {"RootByPartUuidOnGpt", FsType::Ext4, true, Bus::VirtioBlk, "PARTUUID=" + std::string(kPartUuid),
     {"crc32c_generic", "virtio_pci", "virtio_blk", "ext4"}, "/dev/vda1 ext4"},
    {"XfsRootByLabel", FsType::Xfs, false, Bus::VirtioBlk, "LABEL=" + std::string(kLabel),
     {"crc32c_generic", "virtio_pci", "virtio_blk", "xfs"}, "/dev/vda xfs"},
};

TEST_P(BootsToRoot, MarkerSeesTheRootAndNoModuleFails) {
  const BootCase& c = GetParam();
  const fs::path disk = make_disk(t_, c.fs, c.gpt);
  std::vector<std::string> options = {"--no-default-modules", "--no-auto-root-modules"};
  for (const auto& m : c.modules) options.insert(options.end(), {"-m", m});
  const fs::path image = image_for(t_, options);
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(c.bus, disk), "root=" + c.root, kFailed);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root " + c.mounted + " ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  EXPECT_EQ(lines_with(b.console, kModuleFailure), std::vector<std::string>{}) << b.console;
  EXPECT_NE(b.console.find("tovrel-init: kernel " + stock_kernel().version + ", userland toybox with /bin/sh"),
            std::string::npos)
      << b.console;
  // Named with -m: loaded, with or without the hardware (no NVMe beside the virtio disk).
  const auto loaded = marker_modules(b.console);
  for (const auto& m : c.modules) EXPECT_TRUE(loaded.contains(m)) << m << " not loaded\n" << b.console;
}

INSTANTIATE_TEST_SUITE_P(Stock, BootsToRoot, ::testing::ValuesIn(kBootCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A boot that cannot reach the root ends in the init's line saying what failed, then the rescue
// shell (the toybox userland has none: the image has the host's), without a kernel panic.
struct FailureCase {
  const char* name;
  std::string command_line;
  std::string message;
  std::string hint_note = "";  // what the hint says of the root
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BootFails : public BootTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootFails, EndsInTheInitsMessageWithoutPanic) {
  const FailureCase& c = GetParam();
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, kVirtioExt4);
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), c.command_line, kFailed);
  EXPECT_NE(b.console.find("\n" + c.message + "\ntovrel-init: starting /bin/sh as a rescue shell" + c.hint_note +
                           std::string(kRescueHint) + "\n"),
            std::string::npos)
      << b.console;
  EXPECT_FALSE(b.powered_off) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
}

const FailureCase kFailureCases[] = {
    {"RootNamesNoDevice", "root=/dev/nosuchdisk rootdelay=2",
     "tovrel-init: gave up waiting for root device /dev/nosuchdisk after 2 s (block devices present: vda)"},
    {"InitMissingOnTheRoot", "root=/dev/vda init=/sbin/nosuchinit",
     "tovrel-init: no /sbin/nosuchinit on the root file system: No such file or directory (os error 2)",
     " (the root is mounted on /new_root)"},
    {"FileSystemModuleMissing", "root=/dev/vda rootfstype=xfs",
     "tovrel-init: failed to mount root device /dev/vda on /new_root: as xfs: No such device (os error 19) (is the "
     "xfs module in the image?)"},
    // The root is there and its type known, but every mount fails: the last try follows the
    // loader's end, then the message.
    {"RootflagsTypo", "root=/dev/vda rootflags=nosuchoption",
     "tovrel-init: failed to mount root device /dev/vda on /new_root: as ext4: Invalid argument (os error 22)"},
};

INSTANTIATE_TEST_SUITE_P(Stock, BootFails, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rescue shell answers on the serial console. When it exits the init tries the boot again,
// says so, and drops to the shell again while the root is still missing; with rd.break the shell
// comes before the mount, and the boot goes on when it exits. What is typed is arithmetic, so
// that its answer shows the shell ran it, not the console's echo of it.
struct RescueCase {
  const char* name;
  std::string command_line;
  std::vector<Reply> replies;
  std::string stop_at;                // the line after which the test looks no further
  std::vector<std::string> expected;  // in this order on the console (the shell's answers follow its prompt)
  bool reaches_root;
};

void PrintTo(const RescueCase& c, std::ostream* os) { *os << c.name; }

class RescueShell : public BootTest, public ::testing::WithParamInterface<RescueCase> {};

TEST_P(RescueShell, AnswersAndTriesTheBootAgain) {
  const RescueCase& c = GetParam();
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, kVirtioExt4);
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), c.command_line, {c.stop_at}, kCpuMax, c.replies);
  size_t at = 0;
  for (const auto& line : c.expected) {
    at = b.console.find(line, at);
    ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in its place:\n" << b.console;
    at += line.size();
  }
  EXPECT_EQ(b.powered_off, c.reaches_root) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
}

const RescueCase kRescueCases[] = {
    {"RootNamesNoDevice",
     "root=/dev/nosuchdisk rootdelay=2",
     {{std::string(kRescueHint), "echo rescue-$((6*7))"}, {"rescue-42", "exit"}, {std::string(kRescueHint), "echo again-$((1+1))"}},
     "again-2",
     {"tovrel-init: gave up waiting for root device /dev/nosuchdisk after 2 s (block devices present: vda)",
      "tovrel-init: starting /bin/sh as a rescue shell" + std::string(kRescueHint), "rescue-42",
      "tovrel-init: trying the boot again",
      "tovrel-init: gave up waiting for root device /dev/nosuchdisk after 2 s (block devices present: vda)",
      "tovrel-init: starting /bin/sh as a rescue shell" + std::string(kRescueHint), "again-2"},
     false},
    {"RdBreakBeforeTheMount",
     "root=/dev/vda rd.break",
     {{"exit it to go on with the boot", "echo break-$((2*3))"}, {"break-6", "exit"}},
     std::string(kRescueHint),
     {"tovrel-init: rd.break: starting /bin/sh before the root is mounted; exit it to go on with the boot", "break-6",
      "tovrel-init: mounted /dev/vda (ext4, read-only) on /new_root", "tovrel-boot-marker: root /dev/vda ext4 ro"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Stock, RescueShell, ::testing::ValuesIn(kRescueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner's choices for a failed boot: with the shell turned off (rd.shell=0, or rescue-shell
// = no in the image, which rd.shell=1 cannot undo) nothing answers what is typed, rd.break is
// refused, and rd.emergency=poweroff ends the machine; panic=N reboots after N seconds instead of
// any shell (QEMU runs with -no-reboot, so a reboot ends it too).
struct NoShellCase {
  const char* name;
  std::string config;  // the image's configuration file
  std::string command_line;
  std::vector<std::string> expected;  // lines that must show, in this order
};

void PrintTo(const NoShellCase& c, std::ostream* os) { *os << c.name; }

class NoShell : public BootTest, public ::testing::WithParamInterface<NoShellCase> {};

constexpr std::string_view kMissingRoot =
    "tovrel-init: gave up waiting for root device /dev/nosuchdisk after 2 s (block devices present: vda)";

TEST_P(NoShell, NothingAnswersAndTheMachineGoesDown) {
  const NoShellCase& c = GetParam();
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, kVirtioExt4, c.config);
  ASSERT_FALSE(HasFailure());

  // Typed early, for any shell to read once it starts; arithmetic, so that an answer is not the
  // console's echo.
  const std::vector<Reply> replies = {{"tovrel-init: kernel ", "echo shell-$((6*7))"}};
  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), c.command_line, kFailed, kCpuMax, replies);
  size_t at = 0;
  for (const auto& line : c.expected) {
    at = b.console.find(line, at);
    ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in its place:\n" << b.console;
    at += line.size();
  }
  EXPECT_TRUE(b.powered_off) << b.console;
  EXPECT_EQ(b.console.find("starting /bin/sh"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("shell-42"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
}

const NoShellCase kNoShellCases[] = {
    {"RdShell0PowersOff", "", "root=/dev/nosuchdisk rootdelay=2 rd.shell=0 rd.emergency=poweroff",
     {std::string(kMissingRoot),
      "tovrel-init: the rescue shell is turned off (rd.shell=0 on the kernel command line): powering off "
      "(rd.emergency=poweroff)\n"}},
    {"RescueShellNoInTheImage", "rescue-shell = no\n",
     "root=/dev/nosuchdisk rootdelay=2 rd.shell=1 rd.break rd.emergency=poweroff",
     {"tovrel-init: warning: ignoring rd.shell=1: the image's configuration turns the rescue shell off\n",
      "tovrel-init: warning: rd.break refused: the rescue shell is turned off (rescue-shell = no in the image's "
      "configuration); going on with the boot\n",
      std::string(kMissingRoot),
      "tovrel-init: the rescue shell is turned off (rescue-shell = no in the image's configuration): powering off "
      "(rd.emergency=poweroff)\n"}},
    {"PanicRebootsInsteadOfTheShell", "", "root=/dev/nosuchdisk rootdelay=2 panic=5",
     {std::string(kMissingRoot), "tovrel-init: rebooting in 5 s (panic=5)\n"}},
};

INSTANTIATE_TEST_SUITE_P(Stock, NoShell, ::testing::ValuesIn(kNoShellCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With microcode on the host the image starts with the uncompressed early archive; the kernel
// unpacks the compressed one after it all the same. (QEMU's processor takes no microcode, so the
// files need only be laid out and named as the vendors' packages do.)
TEST_F(BootTest, EarlyMicrocodeArchiveInFront) {
  t_.write("firmware/intel-ucode/06-55-04", std::string(2048, 'i'));
  t_.write("firmware/amd-ucode/microcode_amd_fam17h.bin", std::string(3000, 'a'));
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = make_image(t_, kVirtioExt4, t_.path("firmware"));
  ASSERT_FALSE(HasFailure());
  const RunResult list = run_command({"cpio", "-it", "--quiet", "-I", image.string()});
  EXPECT_EQ(list.out, "kernel\nkernel/x86\nkernel/x86/microcode\nkernel/x86/microcode/AuthenticAMD.bin\n"
                      "kernel/x86/microcode/GenuineIntel.bin\n") << list.err;

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), "root=/dev/vda", kFailed);
  EXPECT_NE(b.console.find("tovrel-init: kernel " + stock_kernel().version), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda ext4 ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
}

// Records which modules of the default list fail to load on the stock kernel; nothing is
// asserted about them, only that the boot ends in the marker or in the init's message.
TEST_F(BootTest, DefaultModuleListRecordsLoadFailures) {
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), "root=/dev/vda", kFailed);
  const auto failures = lines_with(b.console, kModuleFailure);
  std::string recorded;
  for (const auto& line : failures) recorded += line.substr(kModuleFailure.size()) + "\n";
  const bool reached_root = b.console.find("tovrel-boot-marker: root /dev/vda ext4") != std::string::npos;
  std::cout << "default module list: " << failures.size() << " failed to load"
            << (reached_root ? ", root reached" : ", root not reached") << "\n"
            << recorded;
  RecordProperty("module_failures", recorded);
  EXPECT_FALSE(b.timed_out) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
}

// With the default module list alone, the soft dependencies that modules.softdep records (crc32c
// for ext4, jbd2 and libcrc32c; blake2b, sha256 and xxhash64 for btrfs) come into the image, so
// each root mounts without naming any of them. The generic image loads only what the machine
// asks for: of its file systems the root's alone, no NVMe or USB driver beside one virtio disk,
// and nothing once the root is up: the rest is left to the real system.
struct SoftDepCase {
  const char* name;
  FsType fs;
  std::string mounted;
  std::string module;  // the root's file system module
};

void PrintTo(const SoftDepCase& c, std::ostream* os) { *os << c.name; }

class BootsWithDefaultModules : public BootTest, public ::testing::WithParamInterface<SoftDepCase> {};

// The loader's summary: on the console when it ends before the switch, else in the kernel log,
// which the marker prints.
std::vector<std::string> summaries(const std::string& console) { return lines_with(console, "tovrel-init: modules: "); }

TEST_P(BootsWithDefaultModules, SoftDependenciesComeAlong) {
  const SoftDepCase& c = GetParam();
  const fs::path disk = make_disk(t_, c.fs, false);
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), "root=/dev/vda", kFailed);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root " + c.mounted + " ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  EXPECT_EQ(lines_with(b.console, kModuleFailure), std::vector<std::string>{}) << b.console;
  // libblkid named the type, so the kernel was never asked to try another one on the disk.
  EXPECT_EQ(lines_with(b.console, "Can't find"), std::vector<std::string>{}) << b.console;
  const auto summary = summaries(b.console);
  ASSERT_EQ(summary.size(), 1u) << b.console;
  EXPECT_TRUE(summary[0].ends_with(" without hardware, 0 failed")) << summary[0];

  const auto loaded = marker_modules(b.console);
  const auto left = left_modules(b.console);
  EXPECT_TRUE(loaded.contains(c.module)) << b.console;
  for (const char* absent : {"ext4", "xfs", "btrfs", "vfat", "nvme", "usb_storage", "xhci_pci", "ahci"}) {
    if (absent == c.module) continue;
    EXPECT_FALSE(loaded.contains(absent)) << absent << " loaded\n" << b.console;
    EXPECT_TRUE(left.contains(absent)) << absent << " not left to the real system\n" << b.console;
  }
  // Said on the console before the switch, never in the kernel log after it; and what was left
  // is still not loaded at the marker.
  EXPECT_LT(b.console.find("tovrel-init: modules: "), b.console.find("tovrel-init: switching to ")) << b.console;
  EXPECT_EQ(b.console.find("kmsg: tovrel-init: "), std::string::npos) << b.console;
  for (const auto& name : left) EXPECT_FALSE(loaded.contains(name)) << name << " loaded after the switch";
}

const SoftDepCase kSoftDepCases[] = {
    {"Ext4", FsType::Ext4, "/dev/vda ext4", "ext4"},
    {"Xfs", FsType::Xfs, "/dev/vda xfs", "xfs"},
    {"Btrfs", FsType::Btrfs, "/dev/vda btrfs", "btrfs"},
};

INSTANTIATE_TEST_SUITE_P(Stock, BootsWithDefaultModules, ::testing::ValuesIn(kSoftDepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On QEMU's default CPU the accelerated crc32c, crct10dif and sha256 modules find no CPU
// feature to use: they count as without hardware, not as failures, and say so on one line.
TEST_F(BootTest, ModulesWithoutTheirHardwareAreNotFailures) {
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk), "root=/dev/vda", kFailed, kCpuDefault);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda ext4 ro"), std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, kModuleFailure), std::vector<std::string>{}) << b.console;
  const auto summary = summaries(b.console);
  ASSERT_EQ(summary.size(), 1u) << b.console;
  EXPECT_TRUE(summary[0].ends_with(" 0 failed")) << summary[0];
  EXPECT_EQ(summary[0].find(" 0 without hardware"), std::string::npos) << summary[0];
  const auto without = lines_with(b.console, "tovrel-init: no hardware for ");
  ASSERT_EQ(without.size(), 1u) << b.console;
  EXPECT_NE(without[0].find("crc32c_intel"), std::string::npos) << without[0];
}

// A generic image with drivers = most reaches a root behind the controllers that the default
// list lacks (and one it has), with no module failing to load; the default list alone waits in
// vain where it lacks the controller's driver. One image for all the boots.
struct ControllerCase {
  const char* name;
  std::vector<std::string> devices;  // QEMU's arguments for the disk, "@" for its file
  bool default_list_reaches = true;  // false: a boot with the default list shows it timing out
  std::string root = "/dev/sda";
};

void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

class GenericImageReachesTheRoot : public BootTest, public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(GenericImageReachesTheRoot, BehindItsController) {
  const ControllerCase& c = GetParam();
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  std::vector<std::string> devices = c.devices;
  for (auto& word : devices) {
    if (const size_t at = word.find('@'); at != std::string::npos) word.replace(at, 1, disk.string());
  }
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, "drivers = most\n");
  ASSERT_FALSE(HasFailure());
  const Boot b = boot(image, devices, "root=" + c.root, kFailed);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root " + c.root + " ext4 ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  EXPECT_EQ(lines_with(b.console, kModuleFailure), std::vector<std::string>{}) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  if (c.default_list_reaches) return;

  const fs::path default_image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());
  const Boot without = boot(default_image, devices, "root=/dev/sda rootdelay=3", kFailed);
  EXPECT_NE(without.console.find("tovrel-init: gave up waiting for root device /dev/sda after 3 s"), std::string::npos)
      << without.console;
}

const ControllerCase kControllerCases[] = {
    {"UsbStorageBehindEhci",
     {"-device", "usb-ehci,id=ehci", "-drive", "file=@,format=raw,if=none,id=root", "-device",
      "usb-storage,bus=ehci.0,drive=root"},
     false},
    // QEMU's own xHCI: on its NEC one the kernel finds no streams, which UAS needs, and leaves the disk alone.
    {"UasBehindXhci",
     {"-device", "qemu-xhci,id=xhci", "-device", "usb-uas,id=uas,bus=xhci.0", "-drive",
      "file=@,format=raw,if=none,id=root", "-device", "scsi-hd,bus=uas.0,scsi-id=0,lun=0,drive=root"}},
    {"SataBehindAhci",
     {"-drive", "file=@,format=raw,if=none,id=root", "-device", "ahci,id=ahci", "-device",
      "ide-hd,drive=root,bus=ahci.0"}},
    {"PataOnPiix", {"-drive", "file=@,format=raw,if=none,id=root", "-device", "ide-hd,drive=root,bus=ide.0"}, false},
    // The default list has its driver, found by the controller's class as the machine shows it.
    {"Nvme",
     {"-drive", "file=@,format=raw,if=none,id=root", "-device", "nvme,drive=root,serial=tovrel"},
     true,
     "/dev/nvme0n1"},
};

INSTANTIATE_TEST_SUITE_P(Stock, GenericImageReachesTheRoot, ::testing::ValuesIn(kControllerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Module parameters and the blacklist on the kernel command line reach the loader: the real
// root sees the loop module's parameter, and no btrfs, which nothing else in the list needs.
// A module given a parameter, or named by rd.modules-load=, loads without a device for it.
TEST_F(BootTest, CommandLineModuleOptionsAndBlacklist) {
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());

  const Boot b = boot(image, disk_arguments(Bus::VirtioBlk, disk),
                      "root=/dev/vda loop.max_loop=5 modprobe.blacklist=btrfs rd.modules-load=nvme", kFailed);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda ext4 ro"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: loop max_loop 5\n"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: btrfs absent\n"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-init: blacklisted, not loading: btrfs\n"), std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, kModuleFailure), std::vector<std::string>{}) << b.console;
  EXPECT_TRUE(marker_modules(b.console).contains("nvme")) << b.console;
}

// ip= on two virtio NICs, each on a QEMU user-mode network of its own that reaches nothing but
// QEMU's own services (restrict=on): DHCP from QEMU's server on eth0 and a static address on eth1,
// each said by the init; both interfaces down and without an address on the real root. QEMU's
// restricted DHCP server offers neither a router nor DNS servers.
TEST_F(BootTest, NetworkFromIpDhcpAndStaticTakenDownBeforeTheSwitch) {
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, "network = yes\n");
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> args = disk_arguments(Bus::VirtioBlk, disk);
  args.insert(args.end(), {"-nic", "user,model=virtio-net-pci,restrict=on", "-nic",
                           "user,model=virtio-net-pci,restrict=on,net=10.0.3.0/24,dhcpstart=10.0.3.50"});
  const Boot b = boot(image, args,
                      "root=/dev/vda ip=:::::eth0:dhcp ip=10.0.3.15::10.0.3.2:255.255.255.0:tovrel:eth1:off", kFailed);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda ext4 ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  const auto configured = lines_with(b.console, "tovrel-init: eth");
  EXPECT_EQ(configured,
            (std::vector<std::string>{
                "tovrel-init: eth0: 10.0.2.15/24 by DHCP from 10.0.2.2, lease 86400 s",
                "tovrel-init: eth1: 10.0.3.15/24 (ip=10.0.3.15::10.0.3.2:255.255.255.0:tovrel:eth1:off), gateway "
                "10.0.3.2, host name tovrel",
                "tovrel-init: eth0: address 10.0.2.15/24 flushed, link down before the switch",
                "tovrel-init: eth1: address 10.0.3.15/24 flushed, link down before the switch",
            }))
      << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: net eth0 down none\n"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: net eth1 down none\n"), std::string::npos) << b.console;
}

// Disks that someone else wrote, attached at boot with too little memory to spare: a LUKS2
// header whose 4 MiB JSON area nests 4 million deep (which once took the init 320 MB to parse,
// and the kernel down with it), and one whose UUID is a fake prompt in terminal commands. The
// storage image unlocks every LUKS device, as nothing narrows them: the init refuses both, each
// in one line, and ends in its own message when the root does not come.
TEST_F(BootTest, DisksBeyondTheLuksFormatAreNoTargets) {
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, "storage = luks lvm md\n");
  ASSERT_FALSE(HasFailure());
  // The binary header as cryptsetup lays it out; libblkid reads its magic, version and UUID.
  const auto luks2 = [&](const std::string& name, std::string_view uuid, uint64_t size, const std::string& json) {
    std::string bytes("LUKS\xba\xbe\0\2", 8);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((size >> shift) & 0xff);
    bytes += std::string("\0\0\0\0\0\0\0\1", 8);                       // seqid
    bytes += std::string(48, '\0');                                        // label
    bytes += std::string("sha256") + std::string(26, '\0');                // csum_alg
    bytes += std::string(64, '\0');                                        // salt
    bytes += std::string(uuid) + std::string(40 - uuid.size(), '\0');      // uuid
    bytes += std::string(48 + 8, '\0');                                    // subsystem, hdr_offset 0
    bytes.resize(4096, '\0');
    bytes += json;
    bytes.resize(8u << 20, '\0');
    return t_.write(name, bytes);
  };
  const std::string uuid = "7e57ab1e-0000-4000-8000-00000000cafe";
  const std::string fake_prompt = "\x1b[2J\x1b[HPassphrase for /dev/nvme0n1p3";
  const fs::path deep = luks2("deep.img", uuid, 4u << 20, std::string((4u << 20) - 4097, '['));
  const fs::path prompt = luks2("prompt.img", fake_prompt, 16384, "{}");
  std::vector<std::string> disks;
  for (const auto& file : {deep, prompt}) {
    for (auto& a : scratch_drive(file)) disks.push_back(std::move(a));
  }
  const Boot b = boot(image, disks, "root=/dev/mapper/luks-" + uuid + " rootdelay=3", kFailed, kCpuMax, {}, "384");
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, "tovrel-init: not unlocking /dev/vda: "),
            std::vector<std::string>{"tovrel-init: not unlocking /dev/vda: the LUKS2 header's JSON nests deeper than 32 "
                                     "levels"})
      << b.console;
  EXPECT_EQ(lines_with(b.console, "tovrel-init: not unlocking /dev/vdb: "),
            std::vector<std::string>{"tovrel-init: not unlocking /dev/vdb: its LUKS UUID '\\033[2J\\033[HPassphrase for "
                                     "/dev/nvme0n1p3' is not a UUID, so it has no name to open it as (a crypttab line "
                                     "naming the device gives it one)"})
      << b.console;
  // The firmware clears the screen itself, before the kernel.
  EXPECT_EQ(b.console.find("\x1b[2J", b.console.find("tovrel-init: kernel ")), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("Passphrase for /dev/vd"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("\ntovrel-init: gave up waiting for root device /dev/mapper/luks-" + uuid + " after 3 s"),
            std::string::npos)
      << b.console;
}

// Roots behind LUKS2, LVM and md RAID1 on the disks tests/boot/make-storage-disks makes once,
// attached read-only (snapshot=on): images made with `storage = luks lvm md`, the default module
// list and no host detection. Passphrases are typed on the serial console at the init's prompt.
using StorageDisks = MadeDisks;

const StorageDisks& storage_disks() {
  static const StorageDisks disks =
      make_disks({"bash", TOVREL_SOURCE_DIR "/tests/boot/make-storage-disks", TOVREL_BOOT_MARKER});
  return disks;
}

using FromDisks = std::function<std::string(const StorageDisks&)>;

constexpr std::string_view kPassphrasePrompt = "Passphrase for ";

// What is typed on the console, in order: a manifest key stands for its value (a passphrase),
// anything else is typed as it is; at the init's passphrase prompt unless `prompt` names another.
struct Typed {
  std::string text;
  std::string ending = "\n";
  std::string prompt = std::string(kPassphrasePrompt);
  Typed(const char* text) : text(text) {}
  Typed(std::string text, std::string ending, std::string prompt = std::string(kPassphrasePrompt))
      : text(std::move(text)), ending(std::move(ending)), prompt(std::move(prompt)) {}
};

struct StorageCase {
  const char* name;
  std::vector<std::string> disks;        // manifest keys of the images, attached in order as vda, vdb...
  FromDisks command_line;
  std::vector<Typed> passphrases;
  FromDisks mounted;                     // what the marker sees mounted; none: the boot fails
  // Lines (or their starts) that show what the init handed over to the root: the marker's names
  // under /dev and udev records, the init's renames.
  std::function<std::vector<std::string>(const StorageDisks&)> handed_over;
  // Lines (or parts of them) that must not show: what the boot must leave alone.
  std::function<std::vector<std::string>(const StorageDisks&)> left_alone = nullptr;
  std::string lvm_conf = "";  // the host's lvm.conf the image is made with, if not this machine's
};

// A swap's UUID that no disk has: a resume= left from a swap made again.
const std::string kStaleSwapUuid = "5ab1e5a9-0000-4000-8000-00000000dead";

constexpr std::string_view kDmRecord = "E:DM_UDEV_PRIMARY_SOURCE_FLAG=1\\nV:1\\n";
constexpr std::string_view kMdRecord = "E:LVM_MD_PV_ACTIVATED=1\\nV:1\\n";

void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class BootsThroughStorage : public BootTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(BootsThroughStorage, ReachesTheRootOrSaysWhyNot) {
  const StorageCase& c = GetParam();
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, "storage = luks lvm md\n", "", c.lvm_conf);
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> disk;
  for (const auto& key : c.disks) {
    for (auto& a : scratch_drive(d.dir / d[key])) disk.push_back(std::move(a));
  }
  std::vector<Reply> replies;
  size_t prompts = 0;
  // A boot that types into the rescue shell goes on past it.
  std::vector<std::string> stop_at = kFailed;
  for (const auto& p : c.passphrases) {
    replies.push_back({p.prompt, d.values.contains(p.text) ? d[p.text] : p.text, p.ending});
    prompts += p.prompt == kPassphrasePrompt;
    if (p.prompt == kRescueHint) std::erase(stop_at, std::string(kRescueHint));
  }
  const Boot b = boot(image, disk, c.command_line(d), stop_at, kCpuMax, replies);
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  // The root search opens no node of a device that is not there, which would have the kernel
  // load a driver for its number.
  EXPECT_EQ(b.console.find("block device autoloading is deprecated"), std::string::npos) << b.console;
  for (const auto& text : c.left_alone ? c.left_alone(d) : std::vector<std::string>{}) {
    EXPECT_EQ(b.console.find(text), std::string::npos) << text << "\n" << b.console;
  }
  if (c.mounted) {
    EXPECT_NE(b.console.find("tovrel-boot-marker: root " + c.mounted(d) + " "), std::string::npos) << b.console;
    EXPECT_TRUE(b.powered_off) << b.console;
    for (const auto& line : c.handed_over ? c.handed_over(d) : std::vector<std::string>{}) {
      EXPECT_NE(b.console.find(line), std::string::npos) << line << "\n" << b.console;
    }
    // /dev as udev leaves it: every device-mapper name a link, never a node of the init's
    // programs; a record for each device-mapper device, and only the records udev's rules read.
    for (const auto& name : lines_with(b.console, "tovrel-boot-marker: dev ")) EXPECT_FALSE(name.ends_with(" node")) << name;
    const auto records = lines_with(b.console, "tovrel-boot-marker: udev ");
    size_t dm_records = 0;
    for (const auto& record : records) {
      const std::string text = record.substr(record.rfind(' ') + 1);
      dm_records += text == kDmRecord;
      EXPECT_TRUE(text == kDmRecord || text == kMdRecord) << record;
    }
    EXPECT_EQ(dm_records, lines_with(b.console, "tovrel-boot-marker: dev mapper/").size()) << b.console;
  } else {
    EXPECT_NE(b.console.find("\ntovrel-init: failed to unlock /dev/vda (luks-" + d["luks_uuid"] +
                             "): wrong passphrase 3 times\ntovrel-init: starting /bin/sh as a rescue shell"),
              std::string::npos)
        << b.console;
    EXPECT_FALSE(b.powered_off) << b.console;
  }
  // One prompt per answer typed (a disk left alone asks for none), and no passphrase shows.
  EXPECT_EQ(lines_with(b.console, kPassphrasePrompt).size(), prompts) << b.console;
  for (const auto& p : c.passphrases) {
    if (d.values.contains(p.text)) {
      EXPECT_EQ(b.console.find(d[p.text]), std::string::npos) << b.console;
    }
  }
}

const StorageCase kStorageCases[] = {
    // With `quiet`, only warnings and prompts: the init's progress is left out.
    {"LuksRootByMapperNameAfterAWrongTry", {"luks_image"},
     [](const StorageDisks& d) { return "root=/dev/mapper/luks-" + d["luks_uuid"] + " quiet rootdelay=soon"; },
     {"not-the-passphrase", "luks_passphrase"},
     [](const StorageDisks& d) { return "/dev/mapper/luks-" + d["luks_uuid"] + " ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-init: warning: ignoring rootdelay=soon: not a whole number of seconds\n",
                                       "\ntovrel-init: wrong passphrase for /dev/vda (luks-" + d["luks_uuid"] +
                                           "), try again\n"};
     },
     [](const StorageDisks&) {
       return std::vector<std::string>{"tovrel-init: kernel ", "tovrel-init: modules: ", "tovrel-init: unlocked ",
                                       "tovrel-init: mounted ", "tovrel-init: switching to ", "mdadm"};
     }},
    // Two LUKS devices with one passphrase: asked once, and tried on the second before asking.
    {"TwoLuksDevicesOnePassphraseOnePrompt", {"tpm_luks_image", "tpm_pin_luks_image"},
     [](const StorageDisks& d) {
       return "root=/dev/mapper/luks-" + d["tpm_pin_luks_uuid"] + " rd.luks.uuid=" + d["tpm_luks_uuid"] +
              " rd.luks.uuid=" + d["tpm_pin_luks_uuid"];
     },
     {"tpm_luks_passphrase"},
     [](const StorageDisks& d) { return "/dev/mapper/luks-" + d["tpm_pin_luks_uuid"] + " ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"\ntovrel-init: unlocked /dev/vda (luks-" + d["tpm_luks_uuid"] + ")\n",
                                       "\ntovrel-init: unlocked /dev/vdb (luks-" + d["tpm_pin_luks_uuid"] +
                                           ") with the passphrase that opened /dev/vda (luks-" + d["tpm_luks_uuid"] +
                                           ")\n",
                                       "tovrel-boot-marker: dev mapper/luks-" + d["tpm_luks_uuid"] + " -> ../dm-"};
     }},
    // The mapping's name is the init's own, which the hand-over may change: the root stays /dev/dm-0.
    {"LuksRootByFsUuid", {"luks_image"}, [](const StorageDisks& d) { return "root=UUID=" + d["luks_fs_uuid"]; },
     {"luks_passphrase"}, [](const StorageDisks&) { return "/dev/dm-0 ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-boot-marker: dev mapper/luks-" + d["luks_uuid"] + " -> ../dm-0\n"};
     }},
    {"LvmRootByVgAndLv", {"lvm_image"},
     [](const StorageDisks& d) { return "root=/dev/" + d["lvm_vg"] + "/" + d["lvm_lv"]; }, {},
     [](const StorageDisks& d) { return "/dev/" + d["lvm_vg"] + "/" + d["lvm_lv"] + " ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-boot-marker: dev mapper/tovrelvg-root -> ../dm-0\n",
                                       "tovrel-boot-marker: dev " + d["lvm_vg"] + "/" + d["lvm_lv"] + " -> ../dm-0\n"};
     }},
    {"LvmRootByMapperName", {"lvm_image"}, [](const StorageDisks& d) { return "root=" + d["lvm_root_device"]; },
     {}, [](const StorageDisks& d) { return d["lvm_root_device"] + " ext4"; }, nullptr},
    // The root's crypttab names the LUKS device: the init renames the mapping to its name.
    {"LvmOnLuksWithAHyphenInTheGroup", {"lvm_on_luks_image"},
     [](const StorageDisks& d) { return "root=" + d["lvm_on_luks_root_device"]; }, {"lvm_on_luks_passphrase"},
     [](const StorageDisks& d) { return d["lvm_on_luks_root_device"] + " ext4"; },
     [](const StorageDisks& d) {
       const std::string name = d["lvm_on_luks_crypttab_name"];
       return std::vector<std::string>{
           "\ntovrel-init: renamed /dev/mapper/luks-" + d["lvm_on_luks_uuid"] + " to " + name +
               " as the root's /etc/crypttab names it\n",
           "tovrel-boot-marker: dev mapper/" + name + " -> ../dm-0\n",
           "tovrel-boot-marker: dev mapper/tovrel--vg-root -> ../dm-",
           "tovrel-boot-marker: dev tovrel-vg/root -> ../dm-",
       };
     },
     // The root names its LV: the group's swap is left to the real root.
     [](const StorageDisks&) { return std::vector<std::string>{"swap_1"}; }},
    {"LvmInsideNamedLuksBesideAnotherLuksDisk", {"lvm_on_luks_image", "other_luks_image"},
     [](const StorageDisks& d) {
       return "root=/dev/" + d["lvm_on_luks_vg"] + "/" + d["lvm_on_luks_lv"] + " rd.luks.uuid=" +
              d["lvm_on_luks_uuid"] + " rd.luks.name=" + d["lvm_on_luks_uuid"] + "=cryptlvm";
     },
     {"lvm_on_luks_passphrase"},
     [](const StorageDisks& d) { return "/dev/" + d["lvm_on_luks_vg"] + "/" + d["lvm_on_luks_lv"] + " ext4"; },
     // rd.luks.name= chose the name: the crypttab's does not replace it.
     [](const StorageDisks&) { return std::vector<std::string>{"tovrel-boot-marker: dev mapper/cryptlvm -> ../dm-0\n"}; }},
    {"MdRaid1ByFsUuid", {"md1_image", "md2_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["md_fs_uuid"]; }, {},
     [](const StorageDisks&) { return "/dev/md127 ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"tovrel-boot-marker: udev b9:127 " + std::string(kMdRecord) + "\n"};
     }},
    {"MdRaid1DegradedAfterTheWait", {"md1_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["md_fs_uuid"] + " rootdelay=3"; }, {},
     [](const StorageDisks&) { return "/dev/md127 ext4"; }, nullptr},
    {"ThreeWrongPassphrases", {"luks_image"},
     [](const StorageDisks& d) { return "root=/dev/mapper/luks-" + d["luks_uuid"]; }, {"one", "two", "three"},
     nullptr, nullptr},
    // The prompt takes only what is typed for it: an Enter pressed while the kernel boots is
    // discarded, an empty line asks again without counting as a try, the LF of a CR LF is no
    // empty answer to the next prompt, and Ctrl-D counts as a wrong try.
    {"EnterTypedBeforeThePromptIsDiscarded", {"luks_image"},
     [](const StorageDisks& d) { return "root=/dev/mapper/luks-" + d["luks_uuid"]; },
     {{"", "\r", "tovrel-init: kernel "}, "luks_passphrase"},
     [](const StorageDisks& d) { return "/dev/mapper/luks-" + d["luks_uuid"] + " ext4"; }, nullptr},
    {"EmptyLineAsksAgain", {"luks_image"},
     [](const StorageDisks& d) { return "root=/dev/mapper/luks-" + d["luks_uuid"]; },
     {"", "not-the-passphrase", "", "not-this-either", "luks_passphrase"},
     [](const StorageDisks& d) { return "/dev/mapper/luks-" + d["luks_uuid"] + " ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-init: wrong passphrase for /dev/vda (luks-" + d["luks_uuid"] +
                                       "), try again\n"};
     }},
    // The root is named by a mapping that no crypttab line of the image names: the one LUKS
    // device there is opened, then takes that name.
    {"CrLfEndsOneLine", {"luks_image"}, [](const StorageDisks&) { return "root=/dev/mapper/cryptroot"; },
     {{"not-the-passphrase", "\r\n"}, {"luks_passphrase", "\r\n"}},
     [](const StorageDisks&) { return "/dev/mapper/cryptroot ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{
           "\ntovrel-init: renamed /dev/mapper/luks-" + d["luks_uuid"] + " to cryptroot as root= names it\n",
           "tovrel-boot-marker: dev mapper/cryptroot -> ../dm-0\n"};
     }},
    {"CtrlDCountsAsAWrongTry", {"luks_image"},
     [](const StorageDisks& d) { return "root=/dev/mapper/luks-" + d["luks_uuid"]; },
     {{"\x04", ""}, {"\x04", ""}, "luks_passphrase"},
     [](const StorageDisks& d) { return "/dev/mapper/luks-" + d["luks_uuid"] + " ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"\ntovrel-init: no passphrase for /dev/vda (luks-" + d["luks_uuid"] +
                                       ") (end of input), try again\n"};
     }},
    // The resume device is inside the LUKS device that three wrong passphrases left locked: the
    // try after the rescue shell finds it, nothing from the disks mounted yet, and hands it over.
    // The swap holds no hibernation image, so the kernel comes back and the boot goes on.
    {"ResumeDeviceHandedOverAfterTheRescueShell", {"lvm_on_luks_image"},
     [](const StorageDisks& d) {
       return "root=" + d["lvm_on_luks_root_device"] + " resume=UUID=" + d["lvm_on_luks_swap_uuid"];
     },
     {"one", "two", "three", {"exit", "\n", std::string(kRescueHint)}, "lvm_on_luks_passphrase"},
     [](const StorageDisks& d) { return d["lvm_on_luks_root_device"] + " ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"tovrel-init: trying the boot again\n",
                                       "): the kernel found no hibernation image on it\n"};
     }},
    // What LVM activates: the root's LV, the LVs the command line names, or what autoactivation
    // and the host's lvm.conf allow; the rest is left to the real root.
    {"RdLvmLvActivatesThatLvAlone", {"lvm_extra_image"},
     [](const StorageDisks& d) {
       return "root=UUID=" + d["lvm_extra_root_fs_uuid"] + " rd.lvm.lv=" + d["lvm_extra_vg"] + "/root";
     },
     // The root's source is its device-mapper name, as the real system's udev names it.
     {}, [](const StorageDisks& d) { return "/dev/mapper/" + d["lvm_extra_vg"] + "-root ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-boot-marker: dev mapper/" + d["lvm_extra_vg"] + "-root -> ../dm-0\n"};
     },
     [](const StorageDisks& d) {
       return std::vector<std::string>{d["lvm_extra_vg"] + "-spare", d["lvm_extra_vg"] + "-thin",
                                       d["lvm_extra_vg"] + "-pool"};
     }},
    {"ThinRoot", {"lvm_extra_image"}, [](const StorageDisks& d) { return "root=/dev/" + d["lvm_extra_vg"] + "/thin"; },
     {}, [](const StorageDisks& d) { return "/dev/" + d["lvm_extra_vg"] + "/thin ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-boot-marker: dev mapper/" + d["lvm_extra_vg"] + "-thin -> ../dm-"};
     },
     [](const StorageDisks& d) {
       // Nor a /dev/<vg> name for the pool's hidden volumes, as LVM's udev rules give them none.
       return std::vector<std::string>{d["lvm_extra_vg"] + "-spare", d["lvm_extra_vg"] + "-root ", "thin_check",
                                       "dev " + d["lvm_extra_vg"] + "/pool_t"};
     }},
    {"CachedRoot", {"lvm_extra_image"},
     [](const StorageDisks& d) { return "root=/dev/" + d["lvm_extra_vg"] + "/cached"; }, {},
     [](const StorageDisks& d) { return "/dev/" + d["lvm_extra_vg"] + "/cached ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-boot-marker: dev mapper/" + d["lvm_extra_vg"] + "-cached -> ../dm-"};
     },
     [](const StorageDisks& d) {
       return std::vector<std::string>{d["lvm_extra_vg"] + "-spare", d["lvm_extra_vg"] + "-thin", "cache_check",
                                       "dev " + d["lvm_extra_vg"] + "/cpool_c", "dev " + d["lvm_extra_vg"] + "/cached_"};
     }},
    // Autoactivation for a root named by UUID, but the host's global_filter hides vdb.
    {"HostsLvmFilterKeepsADisksGroupInactive", {"lvm_image", "lvm_extra_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["lvm_fs_uuid"]; }, {},
     [](const StorageDisks& d) { return "/dev/mapper/" + d["lvm_vg"] + "-root ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-boot-marker: dev mapper/" + d["lvm_vg"] + "-root -> ../dm-0\n"};
     },
     [](const StorageDisks& d) { return std::vector<std::string>{d["lvm_extra_vg"]}; },
     std::string(kLvmConfWithoutVdb)},
    // A resume= whose device never comes: the root mounts though rootwait has no limit.
    {"StaleResumeDoesNotHoldTheRoot", {"lvm_image"},
     [](const StorageDisks& d) {
       return "root=/dev/" + d["lvm_vg"] + "/" + d["lvm_lv"] + " rootwait resume=UUID=" + kStaleSwapUuid;
     },
     {}, [](const StorageDisks& d) { return "/dev/" + d["lvm_vg"] + "/" + d["lvm_lv"] + " ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"\ntovrel-init: not resuming: UUID=" + kStaleSwapUuid + " not found ("};
     }},
    // Half an md array beside the root, and a resume device that never comes: the array is not
    // beneath the root, so it is not started degraded.
    {"IncompleteMdBesideTheRootStaysInactive", {"lvm_image", "md1_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["lvm_fs_uuid"] + " resume=UUID=" + kStaleSwapUuid; }, {},
     [](const StorageDisks& d) { return "/dev/mapper/" + d["lvm_vg"] + "-root ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"\ntovrel-init: not resuming: UUID=" + kStaleSwapUuid + " not found ("};
     },
     [](const StorageDisks&) { return std::vector<std::string>{"degraded", "udev b9:"}; }},
    // Roots and resume devices named as admins copy them from /dev/disk: found by what the
    // device is, though no udev makes those links in the image; the resume device is handed over.
    {"RootByPartLabelResumeByUuidLink", {"names_image"},
     [](const StorageDisks& d) {
       return "root=PARTLABEL=" + d["names_root_partlabel"] + " resume=/dev/disk/by-uuid/" + d["names_swap_uuid"];
     },
     {}, [](const StorageDisks&) { return "/dev/vda1 ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"\ntovrel-init: not resuming from /dev/vda2 (",
                                       "): the kernel found no hibernation image on it\n"};
     },
     [](const StorageDisks&) { return std::vector<std::string>{"not resuming: "}; }},
    {"RootByUuidLinkResumeByPartUuidLink", {"names_image"},
     [](const StorageDisks& d) {
       return "root=/dev/disk/by-uuid/" + d["names_fs_uuid"] + " resume=/dev/disk/by-partuuid/" +
              d["names_swap_partuuid"];
     },
     {}, [](const StorageDisks&) { return "/dev/vda1 ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"\ntovrel-init: not resuming from /dev/vda2 (",
                                       "): the kernel found no hibernation image on it\n"};
     },
     [](const StorageDisks&) { return std::vector<std::string>{"not resuming: "}; }},
    // Firmware RAID: mdadm starts mdmon for the container, whose pid and socket in /run/mdadm
    // reach the real root for its mdmon@ to take over.
    {"FirmwareRaidRootKeptByMdmon", {"ddf1_image", "ddf2_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["ddf_fs_uuid"]; }, {},
     [](const StorageDisks&) { return "/dev/md126 ext4"; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"tovrel-boot-marker: process mdmon\n", "tovrel-boot-marker: run mdadm/md127.pid\n",
                                       "tovrel-boot-marker: run mdadm/md127.sock\n",
                                       "tovrel-boot-marker: md md127 inactive external:ddf\n",
                                       "tovrel-boot-marker: md md126 "};
     },
     [](const StorageDisks&) { return std::vector<std::string>{"cannot run mdmon", "failed to launch mdmon", "remains readonly"}; }},
    // btrfs over two disks: the kernel mounts it once both members are registered, whichever
    // comes first (devid 2 is vda here, and the kernel shows devid 1 as the source); its members
    // share the UUID without a warning.
    {"BtrfsRaid1WithBothMembers", {"btrfs2_image", "btrfs1_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["btrfs_fs_uuid"]; }, {},
     [](const StorageDisks&) { return "/dev/vdb btrfs"; },
     [](const StorageDisks&) { return std::vector<std::string>{"\ntovrel-init: mounted /dev/vda (btrfs, read-only)"}; },
     [](const StorageDisks&) {
       return std::vector<std::string>{"names more than one device", "missing", "open_ctree", "degraded", "btrfs root"};
     }},
    // A member missing: mounted degraded after the wait, because rootflags= asks, with a word.
    {"BtrfsRaid1DegradedWhenAsked", {"btrfs1_image"},
     [](const StorageDisks& d) { return "root=UUID=" + d["btrfs_fs_uuid"] + " rootflags=degraded rootdelay=3"; }, {},
     [](const StorageDisks&) { return "/dev/vda btrfs"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{
           "tovrel-boot-marker: root /dev/vda btrfs ro,relatime,degraded,",
           "\ntovrel-init: waiting for the other members of btrfs root /dev/vda: 1 of its 2 members present (devid 1 "
           "on /dev/vda); missing: devid 2 (member UUID " + d["btrfs_member2_uuid"] + ") (up to 3 s)\n",
           "\ntovrel-init: warning: mounting btrfs root /dev/vda degraded, as rootflags=degraded asks: 1 of its 2 "
           "members present (devid 1 on /dev/vda); missing: devid 2 (member UUID " + d["btrfs_member2_uuid"] + ")\n"};
     },
     [](const StorageDisks&) { return std::vector<std::string>{"waiting for root device", "open_ctree"}; }},
    // A merged-/usr root on an LV whose /usr is another LV of the group, named by the root's
    // fstab alone: the root's LV is activated for the root, then /usr's for /usr, mounted
    // read-only as the root is before the switch to its /sbin/init, which lies in /usr.
    {"SeparateUsrOnAnLvOfTheRootsGroup", {"usr_lvm_image"},
     [](const StorageDisks& d) { return "root=" + d["usr_lvm_root_device"]; }, {},
     [](const StorageDisks& d) { return d["usr_lvm_root_device"] + " ext4"; },
     [](const StorageDisks& d) {
       return std::vector<std::string>{"\ntovrel-init: mounted " + d["usr_lvm_usr_device"] +
                                           " (ext4, read-only) on /new_root/usr\n",
                                       "tovrel-boot-marker: dev mapper/tovrelusr-usr -> ../dm-1\n"};
     }},
};

INSTANTIATE_TEST_SUITE_P(Stock, BootsThroughStorage, ::testing::ValuesIn(kStorageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host set up as Debian's installer leaves it: the resume device in initramfs-tools' conf.d,
// none on the kernel command line. The build says which device the image resumes from; the init
// activates the swap inside the LUKS device and hands it to the kernel, which finds no
// hibernation image on it and comes back.
TEST_F(BootTest, ResumesFromTheDeviceInitramfsToolsConfDNames) {
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const std::string resume = "UUID=" + d["lvm_on_luks_swap_uuid"];
  HostBinds binds;
  binds.lib_modules = stock_kernel().lib_modules;
  binds.etc = t_.write("etc/initramfs-tools/conf.d/resume", "RESUME=" + resume + "\n").parent_path().parent_path().parent_path();
  const RunResult r = run_tovrel(binds, t_.root(),
                                 {stock_kernel().version, "--init-bin", TOVREL_INIT_BINARY, "--no-auto-root-modules"},
                                 {{"TOVREL_BACKEND_DIR", TOVREL_BACKEND_DIR},
                                  {"TOVREL_CONFIG", t_.write("tovrel.conf", "storage = luks lvm md\n").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.err, "note: the image resumes from "),
            std::vector<std::string>{"note: the image resumes from " + resume + " (RESUME=" + resume +
                                     " in /etc/initramfs-tools/conf.d/resume), unless the kernel command line says "
                                     "otherwise"})
      << r.err;
  const fs::path image = t_.path("initramfs-linux-" + stock_kernel().version + ".img");

  const Boot b = boot(image, scratch_drive(d.dir / d["lvm_on_luks_image"]),
                      "root=" + d["lvm_on_luks_root_device"], kFailed, kCpuMax,
                      {{std::string(kPassphrasePrompt), d["lvm_on_luks_passphrase"]}});
  EXPECT_NE(b.console.find("tovrel-boot-marker: root " + d["lvm_on_luks_root_device"] + " ext4 "), std::string::npos)
      << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  // The swap LV, by its device-mapper node, as the kernel took it.
  const auto resumed = lines_with(b.console, "tovrel-init: not resuming from ");
  ASSERT_EQ(resumed.size(), 1u) << b.console;
  EXPECT_TRUE(resumed[0].starts_with("tovrel-init: not resuming from /dev/")) << resumed[0];
  EXPECT_TRUE(resumed[0].ends_with("): the kernel found no hibernation image on it")) << resumed[0];
  EXPECT_NE(b.console.find("tovrel-boot-marker: dev mapper/tovrel--vg-swap_1 -> ../dm-"), std::string::npos) << b.console;
}

// An EFI machine (Debian's OVMF, which starts the kernel QEMU hands it) whose firmware holds
// systemd's HibernateLocation variable, written into the variable store by virt-fw-vars, naming
// the swap of the names disk by its UUID; no resume= and no resume file. The generic image loads
// efivarfs, reads the variable and hands the swap to the kernel, which finds no hibernation image
// on it and comes back; the BIOS boots of the same image (StorageBtrfsMemberPluggedWhileTheRootWaitsIsRegistered)
// say nothing of EFI variables.
TEST_F(BootTest, StorageResumesFromTheHibernateLocationEfiVariable) {
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path code = "/usr/share/OVMF/OVMF_CODE.fd", vars = "/usr/share/OVMF/OVMF_VARS.fd";
  for (const auto& needed : {code, vars}) ASSERT_TRUE(fs::exists(needed)) << needed << " is missing (run scripts/setup)";
  const RunResult tool = run_command({TOVREL_SOURCE_DIR "/scripts/fetch-virt-firmware"});
  ASSERT_EQ(tool.status, 0) << tool.err;
  const std::string virt_fw_vars = tool.out.substr(0, tool.out.find('\n'));
  // As systemd 257 writes it (UTF-8 JSON), non-volatile with boot and runtime access.
  const std::string location = "{\"uuid\":\"" + d["names_swap_uuid"] +
                               "\",\"offset\":0,\"kernelVersion\":\"" + stock_kernel().version +
                               "\",\"osReleaseId\":\"debian\",\"osReleaseVersionId\":\"12\"}";
  std::string hex;
  for (const unsigned char c : location) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex += {kDigits[c >> 4], kDigits[c & 15]};
  }
  const fs::path json = t_.write("vars.json", "{\"version\": 2, \"variables\": [{\"name\": \"HibernateLocation\", "
                                              "\"guid\": \"8cf2644b-4b0b-428f-9387-6d876050dc67\", \"attr\": 7, "
                                              "\"data\": \"" + hex + "\"}]}\n");
  const fs::path own_vars = t_.path("OVMF_VARS.fd");
  run_ok({virt_fw_vars, "-i", vars.string(), "-o", own_vars.string(), "--set-json", json.string()});
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());

  const std::vector<std::string> firmware = {
      "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code.string(),
      "-drive", "if=pflash,format=raw,unit=1,file=" + own_vars.string(),
      "-drive", "file=" + (d.dir / d["names_image"]).string() + ",format=raw,if=virtio,snapshot=on"};
  const Boot b = boot(image, firmware, "root=UUID=" + d["names_fs_uuid"], kFailed);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda1 ext4 "), std::string::npos) << b.console;
  const auto resumed = lines_with(b.console, "tovrel-init: not resuming from ");
  ASSERT_EQ(resumed.size(), 1u) << b.console;
  EXPECT_TRUE(resumed[0].starts_with("tovrel-init: not resuming from /dev/vda2 (")) << resumed[0];
  EXPECT_TRUE(resumed[0].ends_with("): the kernel found no hibernation image on it")) << resumed[0];
  EXPECT_EQ(lines_with(b.console, "tovrel-init: warning").size(), 0u) << b.console;
  EXPECT_EQ(b.console.find("EFI variables"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find(kModuleFailure), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
}

// A btrfs root missing a member, and no rootflags=degraded: after the wait the boot fails with the
// member named, before any mount is tried, and goes on as any failed boot does (the rescue shell).
TEST_F(BootTest, StorageBtrfsRootMissingAMemberIsNotMountedDegraded) {
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, "storage = luks lvm md\n");
  ASSERT_FALSE(HasFailure());
  const Boot b = boot(image, scratch_drive(d.dir / d["btrfs1_image"]),
                      "root=UUID=" + d["btrfs_fs_uuid"] + " rootdelay=3", kFailed);
  EXPECT_NE(b.console.find("\ntovrel-init: btrfs root /dev/vda (root=UUID=" + d["btrfs_fs_uuid"] +
                           ") is not whole after 3 s: 1 of its 2 members present (devid 1 on /dev/vda); missing: devid 2 "
                           "(member UUID " + d["btrfs_member2_uuid"] +
                           "); not mounting it degraded unless rootflags=degraded asks\ntovrel-init: starting /bin/sh "
                           "as a rescue shell"),
            std::string::npos)
      << b.console;
  EXPECT_EQ(b.console.find("open_ctree"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("waiting for root device"), std::string::npos) << b.console;
  // The storage setup and the mount wait as one: one notice, the wait said once.
  EXPECT_EQ(lines_with(b.console, "tovrel-init: waiting for the other members of btrfs root ").size(), 1u) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  EXPECT_FALSE(b.powered_off) << b.console;
}

// A member that comes while the root waits for it, plugged in through QEMU's monitor once the
// init says what it waits for: registered then, and the root mounts whole. The image has no
// storage layers, so the root's own wait does it.
TEST_F(BootTest, StorageBtrfsMemberPluggedWhileTheRootWaitsIsRegistered) {
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());
  const fs::path socket = t_.path("qmp.sock");
  const std::vector<std::string> argv = {
      "qemu-system-x86_64", "-cpu", "max", "-m", "512", "-nographic", "-no-reboot", "-nic", "none",
      "-qmp", "unix:" + socket.string() + ",server=on,wait=off", "-kernel", stock_kernel().vmlinuz.string(),
      "-initrd", image.string(),
      "-drive", "file=" + (d.dir / d["btrfs2_image"]).string() + ",format=raw,if=virtio,snapshot=on,cache=unsafe",
      "-append", "console=ttyS0 panic=-1 loglevel=4 no_timer_check root=UUID=" + d["btrfs_fs_uuid"]};
  const std::string waits = "\ntovrel-init: waiting for the other members of btrfs root /dev/vda: 1 of its 2 members "
                            "present (devid 2 on /dev/vda); missing: devid 1 (member UUID ";
  bool plugged = false;
  std::string problem;
  const auto plug = [&](const std::string& console) {
    if (plugged || console.find(waits) == std::string::npos) return false;
    plugged = true;
    auto monitor = QemuMonitor::connect(socket, 30s);
    if (!monitor) {
      problem = "QEMU's monitor did not answer";
      return true;
    }
    const auto drive =
        monitor->command("drive_add 0 if=none,id=late,format=raw,snapshot=on,cache=unsafe,file=" + (d.dir / d["btrfs1_image"]).string());
    const auto device = monitor->command("device_add virtio-blk-pci,drive=late,id=late-disk");
    if (!drive || !device || !device->empty()) problem = "plugging the disk in failed: " + drive.value_or("") + device.value_or("");
    return !problem.empty();
  };
  const Boot b = run_qemu(argv, kBootLimit, kFailed, {}, plug);
  ASSERT_TRUE(problem.empty()) << problem << "\n" << b.console;
  EXPECT_TRUE(plugged) << b.console;
  EXPECT_NE(b.console.find("\ntovrel-init: mounted /dev/vda (btrfs, read-only) on /new_root\n"), std::string::npos)
      << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vdb btrfs ro,relatime,space_cache"), std::string::npos)
      << b.console;
  EXPECT_EQ(b.console.find("degraded"), std::string::npos) << b.console;
  // The image carries efivarfs; a BIOS boot neither waits for it nor says a word of it.
  EXPECT_EQ(b.console.find("EFI variables"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find(kModuleFailure), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
}

// Typed as a person types: on QEMU's keyboard, at the VGA console, with the German layout in the
// image. The kernel is given the VGA console last (console=tty0), so /dev/console, where the init
// asks, is the virtual console that the keyboard types on; the kernel's own lines reach the serial
// line too, the init's do not. What the screen shows is read from the VGA text memory (no-scroll
// keeps the screen at its start there) through QEMU's monitor, which also presses the keys.

// The QEMU key names that type `text` (lower-case letters) on a German layout, then Enter: z and
// y lie where a US keyboard has y and z.
std::vector<std::string> german_keys(std::string_view text) {
  std::vector<std::string> keys;
  for (const char c : text) keys.push_back(std::string(1, c == 'z' ? 'y' : c == 'y' ? 'z' : c));
  keys.push_back("ret");
  return keys;
}

// The keys of the same letters as a US keyboard has them: on a German layout, not the text.
std::vector<std::string> us_keys(std::string_view text) {
  std::vector<std::string> keys;
  for (const char c : text) keys.push_back(std::string(1, c));
  keys.push_back("ret");
  return keys;
}

// QEMU with its monitor at `monitor` and the whole kernel command line `append`.
std::vector<std::string> monitored_qemu(const fs::path& image, const std::vector<std::string>& disk,
                                        const std::string& append, const fs::path& monitor) {
  std::vector<std::string> argv = {"qemu-system-x86_64", "-cpu", "max", "-m", "512", "-nographic", "-no-reboot",
                                   "-nic", "none", "-qmp", "unix:" + monitor.string() + ",server=on,wait=off",
                                   "-kernel", stock_kernel().vmlinuz.string(), "-initrd", image.string()};
  argv.insert(argv.end(), disk.begin(), disk.end());
  argv.insert(argv.end(), {"-append", append});
  return argv;
}

// A merged-/usr root (its /sbin a link into /usr) whose /usr is xfs on a second disk that its
// fstab names by UUID, and that is not there at first: the init says which /usr device of which
// fstab line it gave up on, and starts the rescue shell with the root mounted; the disk is then
// plugged in through QEMU's monitor, and once the shell exits the next try mounts /usr
// read-only beside the root and the root's /sbin/init runs from it.
TEST_F(BootTest, SeparateUsrOnASecondDiskThatComesLate) {
  const std::string root_uuid = "3b7e1c9a-5d2f-4a86-b0e4-9c1f7d3a5e28", usr_uuid = "a4d2f6b8-1c3e-4f57-9a0b-2e4c6d8f0a13";
  for (const char* dir : {"root/dev", "root/proc", "root/sys", "root/run", "root/usr", "root/etc"}) t_.mkdir(dir);
  t_.symlink("root/sbin", "usr/sbin");
  const std::string fstab_line = "UUID=" + usr_uuid + " /usr xfs defaults 0 2";
  t_.write("root/etc/fstab", "# /usr on the second disk\n" + fstab_line + "\n");
  const fs::path root = t_.path("root.img"), usr = t_.path("usr.img");
  run_ok({"mkfs.ext4", "-q", "-F", "-U", root_uuid, "-d", t_.path("root").string(), root.string(), "64M"});
  ASSERT_FALSE(HasFailure());
  // mkfs.xfs fills a new file system from a prototype file; 300 MiB is its smallest size.
  const fs::path proto = t_.write("usr.proto", std::string("boot\n0 0\nd--755 0 0\nsbin d--755 0 0\ninit ---755 0 0 ") +
                                                   TOVREL_BOOT_MARKER + "\n$\n$\n");
  { std::ofstream(usr.string()).flush(); }
  fs::resize_file(usr, 300u << 20);
  run_ok({"mkfs.xfs", "-q", "-f", "-m", "uuid=" + usr_uuid, "-p", proto.string(), usr.string()});
  ASSERT_FALSE(HasFailure());
  const fs::path image = image_for(t_, {"--no-auto-root-modules"});
  ASSERT_FALSE(HasFailure());

  const fs::path socket = t_.path("qmp.sock");
  const auto argv = monitored_qemu(image, {"-drive", "file=" + root.string() + ",format=raw,if=virtio"},
                                   "console=ttyS0 panic=-1 loglevel=4 no_timer_check root=UUID=" + root_uuid + " rootdelay=3",
                                   socket);
  std::atomic<bool> gave_up = false, stop = false;
  std::string trouble;
  std::thread person([&] {
    auto monitor = QemuMonitor::connect(socket, std::chrono::seconds(60));
    if (!monitor) {
      trouble = "QEMU's monitor did not answer";
      return;
    }
    while (!gave_up && !stop) std::this_thread::sleep_for(100ms);
    if (stop) return;
    for (const std::string& command : {"drive_add 0 if=none,id=usr,format=raw,file=" + usr.string(),
                                      std::string("device_add virtio-blk-pci,drive=usr,id=usrdisk")}) {
      const auto said = monitor->command(command);
      if (!said || said->find("rror") != std::string::npos || said->find("ailed") != std::string::npos) {
        trouble = command + ": " + said.value_or("QEMU is gone");
        return;
      }
    }
  });
  // The shell waits for the disk, then exits: the init tries the boot again.
  const std::vector<Reply> replies = {{std::string(kRescueHint), "while [ ! -b /dev/vdb ]; do sleep 1; done; exit"}};
  const Boot b = run_qemu(argv, kBootLimit, {"staying up"}, replies, [&](const std::string& console) {
    if (console.find("tovrel-init: gave up waiting for /usr device") != std::string::npos) gave_up = true;
    return false;
  });
  stop = true;
  person.join();
  ASSERT_EQ(trouble, "") << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("\ntovrel-init: gave up waiting for /usr device UUID=" + usr_uuid + " (/etc/fstab line 2 (" +
                           fstab_line + ")) after "),
            std::string::npos)
      << b.console;
  EXPECT_NE(b.console.find("\ntovrel-init: starting /bin/sh as a rescue shell (the root is mounted on /new_root)" +
                           std::string(kRescueHint)),
            std::string::npos)
      << b.console;
  const size_t again = b.console.find("tovrel-init: trying the boot again\n");
  ASSERT_NE(again, std::string::npos) << b.console;
  EXPECT_NE(b.console.find("\ntovrel-init: mounted /dev/vdb (xfs, read-only) on /new_root/usr\n", again),
            std::string::npos)
      << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda ext4 ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
}

// Whether a row of the screen starts with the passphrase prompt below the last row starting with
// `after` (anywhere, when `after` is empty): the init writes it once it has discarded what was
// typed before. A line longer than the screen is wide goes on in the rows below its first.
bool prompt_below(const std::vector<std::string>& rows, std::string_view after) {
  auto from = rows.begin();
  if (!after.empty()) {
    const auto last = std::find_if(rows.rbegin(), rows.rend(), [&](const auto& row) { return row.starts_with(after); });
    if (last == rows.rend()) return false;
    from = last.base();
  }
  return std::any_of(from, rows.end(), [](const std::string& row) { return row.starts_with(kPassphrasePrompt); });
}

// The passphrase has a z and a y. Typed first as its US letters, the German layout makes another
// word of it: a wrong try; then typed as a German user presses it, it unlocks and the root boots.
TEST_F(BootTest, StoragePassphraseTypedOnAGermanKeyboard) {
  if (!fs::exists(kGermanKeymap)) GTEST_SKIP() << kGermanKeymap << " is missing (run scripts/setup)";
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, kGermanConfig);
  ASSERT_FALSE(HasFailure());
  const std::string passphrase = d["keymap_luks_passphrase"];
  ASSERT_NE(passphrase.find('z'), std::string::npos);
  ASSERT_NE(passphrase.find('y'), std::string::npos);
  const std::string what = "/dev/vda (luks-" + d["keymap_luks_uuid"] + ")";
  const fs::path socket = t_.path("qmp.sock");
  const auto argv = monitored_qemu(
      image, scratch_drive(d.dir / d["keymap_luks_image"]),
      "console=ttyS0 console=tty0 no-scroll panic=-1 loglevel=4 no_timer_check root=/dev/mapper/luks-" +
          d["keymap_luks_uuid"],
      socket);

  struct Step {
    std::string after;  // the start of the line the prompt must follow
    std::vector<std::string> keys;
  };
  const std::vector<Step> steps = {{"", us_keys(passphrase)},
                                   {"tovrel-init: wrong passphrase for ", german_keys(passphrase)}};
  std::mutex mutex;
  std::vector<std::string> screens;  // each screen that differed from the one before, its rows joined
  std::vector<std::string> rows_shown;  // every row the screen showed, in the order first seen
  size_t typed = 0;
  std::string trouble;
  std::thread person([&] {
    auto monitor = QemuMonitor::connect(socket, std::chrono::seconds(60));
    if (!monitor) {
      trouble = "QEMU's monitor did not answer";
      return;
    }
    // Until QEMU is gone: run_qemu ends it.
    for (size_t step = 0;;) {
      const auto rows = monitor->screen();
      if (!rows) return;
      {
        const std::lock_guard lock(mutex);
        std::string joined;
        for (const auto& row : *rows) {
          joined += row;
          const std::string trimmed = row.substr(0, row.find_last_not_of(' ') + 1);
          if (!trimmed.empty() && std::find(rows_shown.begin(), rows_shown.end(), trimmed) == rows_shown.end()) {
            rows_shown.push_back(trimmed);
          }
        }
        if (screens.empty() || screens.back() != joined) screens.push_back(joined);
      }
      if (step < steps.size() && prompt_below(*rows, steps[step].after)) {
        if (!monitor->type(steps[step].keys)) return;
        ++step;
        const std::lock_guard lock(mutex);
        typed = step;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const Boot b = run_qemu(argv, kBootLimit);
  person.join();
  const std::lock_guard lock(mutex);
  std::string screen;  // for the messages
  for (const auto& row : rows_shown) screen += row + "\n";
  const auto showed = [&](const std::string& text) {
    return std::any_of(screens.begin(), screens.end(), [&](const auto& s) { return s.find(text) != std::string::npos; });
  };
  ASSERT_EQ(trouble, "");
  EXPECT_EQ(typed, steps.size()) << screen << b.console;
  EXPECT_TRUE(showed("tovrel-init: loaded the console keymap (")) << screen;
  EXPECT_TRUE(showed("tovrel-init: wrong passphrase for " + what + ", try again")) << screen;
  // The screen is sampled a few times a second: a root reached soon after the unlock can power
  // the machine off before the line is seen. Only the marker on the root, which lies inside the
  // LUKS volume, powers the machine off (a failed boot waits at the shell), so the kernel's
  // "Power down" on the serial console shows the unlock too.
  EXPECT_TRUE(showed("tovrel-init: unlocked " + what) || b.console.find("reboot: Power down") != std::string::npos)
      << screen << b.console;
  EXPECT_TRUE(b.powered_off) << screen << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  // Echo stays off; and the prompt was on the virtual console alone.
  EXPECT_FALSE(showed(passphrase)) << screen;
  EXPECT_EQ(b.console.find(kPassphrasePrompt), std::string::npos) << b.console;
}

// With no console at all (console= names none there is: /dev/console opens to no device) the init
// says why it cannot go on on the kernel log, which reaches the serial line through the early
// console kept for it, and waits without spinning: with the module loader waiting for devices
// (or ended), the processor is found halted, waiting for an interrupt.
struct NoConsoleCase {
  const char* name;
  bool storage;  // the LUKS disk and the German image, else a disk with no root on it
  std::string root;
  std::string said;  // the init's last word
};

void PrintTo(const NoConsoleCase& c, std::ostream* os) { *os << c.name; }

class NoConsole : public BootTest, public ::testing::WithParamInterface<NoConsoleCase> {};

TEST_P(NoConsole, TheInitSaysSoOnTheKernelLogAndWaitsIdle) {
  const NoConsoleCase& c = GetParam();
  std::vector<std::string> disk;
  fs::path image;
  std::string said = c.said, root = c.root;
  if (c.storage) {
    if (!fs::exists(kGermanKeymap)) GTEST_SKIP() << kGermanKeymap << " is missing (run scripts/setup)";
    const StorageDisks& d = storage_disks();
    ASSERT_TRUE(d.problem.empty()) << d.problem;
    image = image_for(t_, {"--no-auto-root-modules"}, kGermanConfig);
    disk = scratch_drive(d.dir / d["keymap_luks_image"]);
    said += "/dev/vda (luks-" + d["keymap_luks_uuid"] + ") on: waiting; boot with a console (console=) to unlock it";
    root = "root=/dev/mapper/luks-" + d["keymap_luks_uuid"];
  } else {
    image = image_for(t_, kVirtioExt4);
    disk = disk_arguments(Bus::VirtioBlk, make_disk(t_, FsType::Ext4, false));
  }
  ASSERT_FALSE(HasFailure());
  const fs::path socket = t_.path("qmp.sock");
  const auto argv = monitored_qemu(
      image, disk,
      "console=nosuch earlyprintk=serial,ttyS0,115200,keep panic=-1 loglevel=6 no_timer_check " + root, socket);

  std::atomic<bool> settled = false, halted = false, stop = false, unknown = false;
  std::thread watcher([&] {
    auto monitor = QemuMonitor::connect(socket, std::chrono::seconds(60));
    while (monitor && !stop) {
      if (settled) {
        const auto now_halted = monitor->processor_halted();
        if (!now_halted) {
          unknown = !stop;
          return;
        }
        if (*now_halted) halted = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  const Boot b = run_qemu(argv, kBootLimit, {}, {}, [&](const std::string& console) {
    if (!settled && console.find(said + "\n") != std::string::npos) settled = true;
    return halted.load();
  });
  stop = true;
  watcher.join();
  EXPECT_NE(b.console.find("Warning: unable to open an initial console."), std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, said).size(), 1u) << b.console;
  EXPECT_FALSE(unknown) << "QEMU's monitor did not say whether the processor is halted";
  EXPECT_TRUE(halted) << b.console;
  EXPECT_EQ(b.console.find(kPassphrasePrompt), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("starting /bin/sh"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
}

const NoConsoleCase kNoConsoleCases[] = {
    {"PassphraseForTheStorageRoot", true, "", "tovrel-init: no console to ask the passphrase for "},
    {"RootNamesNoDevice", false, "root=/dev/nosuchdisk rootdelay=2",
     "tovrel-init: no console to run /bin/sh on: staying up so the kernel does not panic; restart the machine to try "
     "again"},
};

INSTANTIATE_TEST_SUITE_P(Stock, NoConsole, ::testing::ValuesIn(kNoConsoleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The image's crypttab (kCrypttabLines) chooses what to unlock, under its names and with its
// options: the disk named by its /dev/disk/by-uuid/ link, which no udev makes at boot, and the
// partition named by PARTLABEL=. The marker shows whether the mapping's queue takes discards;
// the disk beneath takes them either way.
struct CrypttabBootCase {
  const char* name;
  std::string disk;                   // manifest key of the image attached as vda
  FromDisks command_line;
  std::vector<std::string> typed;     // at each passphrase prompt: a manifest key, or text as it is
  std::string mounted;                // what the marker sees mounted; empty: the boot fails
  std::optional<bool> discards;       // whether the mapping (dm-0) takes discards, when mounted
  std::vector<std::string> expected;  // lines (or their starts) on the console
};

void PrintTo(const CrypttabBootCase& c, std::ostream* os) { *os << c.name; }

class BootsThroughCrypttabStorage : public BootTest, public ::testing::WithParamInterface<CrypttabBootCase> {};

TEST_P(BootsThroughCrypttabStorage, UnlocksAsItsLineSays) {
  const CrypttabBootCase& c = GetParam();
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  ASSERT_EQ(d["luks_uuid"], kCrypttabLuksUuid);
  ASSERT_EQ(d["partlabel_name"], kCrypttabPartLabel);
  ASSERT_EQ(d["luks_on_lvm_vg"] + "/" + d["luks_on_lvm_lv"], kCrypttabVolume);
  const fs::path image = image_for(t_, {"--no-auto-root-modules"}, kCrypttabConfig, kCrypttab);
  ASSERT_FALSE(HasFailure());

  const std::vector<std::string> disk = scratch_drive(d.dir / d[c.disk]);
  std::vector<Reply> replies;
  for (const auto& typed : c.typed) {
    replies.push_back({std::string(kPassphrasePrompt), d.values.contains(typed) ? d[typed] : typed});
  }
  const Boot b = boot(image, disk, c.command_line(d), kFailed, kCpuMax, replies);
  EXPECT_EQ(b.console.find("Kernel panic"), std::string::npos) << b.console;
  EXPECT_EQ(b.powered_off, !c.mounted.empty()) << b.console;
  if (!c.mounted.empty()) {
    EXPECT_NE(b.console.find("tovrel-boot-marker: root " + c.mounted + " "), std::string::npos) << b.console;
    // The disk takes discards, so a mapping that takes none was opened without them.
    EXPECT_EQ(lines_with(b.console, "tovrel-boot-marker: discard vda ").size(), 1u) << b.console;
    EXPECT_EQ(b.console.find("tovrel-boot-marker: discard vda 0\n"), std::string::npos) << b.console;
    if (c.discards) {
      EXPECT_EQ(lines_with(b.console, "tovrel-boot-marker: discard dm-0 ").size(), 1u) << b.console;
      EXPECT_EQ(b.console.find("tovrel-boot-marker: discard dm-0 0\n") == std::string::npos, *c.discards) << b.console;
    }
  }
  for (const auto& line : c.expected) EXPECT_NE(b.console.find(line), std::string::npos) << line << "\n" << b.console;
  EXPECT_EQ(lines_with(b.console, kPassphrasePrompt).size(), c.typed.size()) << b.console;
}

const CrypttabBootCase kCrypttabBootCases[] = {
    {"ByUuidLinkWithDiscard", "luks_image", [](const StorageDisks&) { return "root=/dev/mapper/byuuid"; },
     {"luks_passphrase"}, "/dev/mapper/byuuid ext4", true,
     {"\ntovrel-init: unlocked /dev/vda (byuuid)\n", "\ntovrel-boot-marker: dev mapper/byuuid -> ../dm-0\n"}},
    // tries=0: a fourth try, where the default would have given up after three.
    {"ByPartLabelWithoutDiscardAndNoLimitOnTries", "partlabel_image",
     [](const StorageDisks& d) { return "root=UUID=" + d["partlabel_fs_uuid"]; },
     {"one", "two", "three", "partlabel_passphrase"}, "/dev/mapper/bypartlabel ext4", false,
     {"\ntovrel-init: unlocked /dev/vda1 (bypartlabel)\n", "\ntovrel-boot-marker: dev mapper/bypartlabel -> ../dm-0\n"}},
    // The volume group comes up first; then its volume's node names the LUKS device by number.
    {"LuksInsideLvmByVgAndLv", "luks_on_lvm_image",
     [](const StorageDisks& d) { return "root=UUID=" + d["luks_on_lvm_fs_uuid"]; }, {"luks_on_lvm_passphrase"},
     "/dev/mapper/onlvm ext4", std::nullopt,
     {"\ntovrel-init: unlocked /dev/dm-0 (onlvm)\n", "\ntovrel-boot-marker: dev mapper/onlvm -> ../dm-1\n",
      "\ntovrel-boot-marker: dev cryptvg/secret -> ../dm-0\n"}},
    // A disk that no line names is left locked, and the wait says which lines found nothing.
    {"LinesWithoutTheirDevicesAreNamed", "other_luks_image",
     [](const StorageDisks&) { return "root=/dev/mapper/byuuid rootdelay=3"; }, {}, "", false,
     {"\ntovrel-init: waiting for the LUKS device of /etc/crypttab line 1 (" + kCrypttabLines[0] +
          "): not found (block devices present: ",
      "\ntovrel-init: waiting for the LUKS device of /etc/crypttab line 2 (" + kCrypttabLines[1] +
          "): not found (block devices present: ",
      "\ntovrel-init: waiting for the LUKS device of /etc/crypttab line 3 (" + kCrypttabLines[2] +
          "): not found (block devices present: ",
      "\ntovrel-init: gave up waiting for root device /dev/mapper/byuuid after 3 s"}},
};

INSTANTIATE_TEST_SUITE_P(Stock, BootsThroughCrypttabStorage, ::testing::ValuesIn(kCrypttabBootCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The storage image, with `crypttab` as the host's /etc/crypttab (a read-only overlay over the
// host's /etc, in the build's namespace) and the configuration file putting it in.
fs::path make_image_with_crypttab(const TempTree& t, const std::string& crypttab) {
  t.write("etc-over/crypttab", crypttab);
  HostBinds binds;
  binds.lib_modules = stock_kernel().lib_modules;
  binds.before = "mount -t overlay overlay -o 'lowerdir=" + t.path("etc-over").string() + ":/etc' /etc";
  const std::map<std::string, std::optional<std::string>> env = {
      {"TOVREL_BACKEND_DIR", TOVREL_BACKEND_DIR},
      {"TOVREL_CONFIG", t.write("tovrel.conf", "storage = luks lvm md\nfiles = /etc/crypttab\n").string()}};
  const RunResult r = run_tovrel(binds, t.root(), {stock_kernel().version, "--init-bin", TOVREL_INIT_BINARY}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return t.path("initramfs-linux-" + stock_kernel().version + ".img");
}

// A disk of its own with an ext4 labelled "tovrelkeys" that holds the luks disk's key as
// /keys/root.key.
fs::path make_key_disk(const TempTree& t, const std::string& key) {
  t.write("key-disk/keys/root.key", key, 0600);
  const fs::path disk = t.path("key-disk.img");
  run_ok({"mkfs.ext4", "-q", "-F", "-L", "tovrelkeys", "-d", t.path("key-disk").string(), disk.string(), "8M"});
  return disk;
}

// Unlocking without a passphrase, and the prompt when the key does not open the device.
struct KeyCase {
  const char* name;
  // The key field of the image's crypttab line for the luks disk (mapping "cryptroot"), "none"
  // for an image without a crypttab; "KEY" stands for the key file, which holds `image_key`
  // ("luks_key" standing for the disk's key).
  std::string crypttab_key;
  std::string image_key;
  bool key_disk;  // vdb: make_key_disk's
  FromDisks command_line;
  std::vector<Typed> passphrases;
  // Lines the console shows, or their starts (a whole line ends in "\n"); "KEY" stands for the
  // key file's path.
  std::function<std::vector<std::string>(const StorageDisks&)> lines;
};

// A case and the release it boots on.
template <typename Case>
struct OnRelease {
  Case c;
  std::string release;
};

template <typename Case>
void PrintTo(const OnRelease<Case>& p, std::ostream* os) {
  *os << p.c.name << release_suffix(p.release);
}

template <typename Case>
std::string name_on_release(const ::testing::TestParamInfo<OnRelease<Case>>& info) {
  return std::string(info.param.c.name) + release_suffix(info.param.release);
}

class StorageUnlockedWithKeys : public BootTest, public ::testing::WithParamInterface<OnRelease<KeyCase>> {};

TEST_P(StorageUnlockedWithKeys, OrAsksForThePassphrase) {
  const KeyCase& c = GetParam().c;
  const std::string& release = GetParam().release;
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const auto value = [&](const std::string& text) { return d.values.contains(text) ? d[text] : text; };
  const std::string key_file = t_.path("keys/root.key").string();
  const auto with_key = [&](std::string text) {
    for (size_t at; (at = text.find("KEY")) != std::string::npos;) text.replace(at, 3, key_file);
    return text;
  };
  fs::path image;
  if (c.crypttab_key == "none") {
    image = image_for(t_, {"--no-auto-root-modules"}, "storage = luks lvm md\n", "", "", release);
  } else {
    t_.write("keys/root.key", value(c.image_key), 0600);
    image = make_image_with_crypttab(t_, "cryptroot UUID=" + d["luks_uuid"] + " " + with_key(c.crypttab_key) + " luks\n");
  }
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> disk = scratch_drive(d.dir / d["luks_image"]);
  if (c.key_disk) disk.insert(disk.end(), {"-drive", "file=" + make_key_disk(t_, d["luks_key"]).string() + ",format=raw,if=virtio"});
  std::vector<Reply> replies;
  for (const auto& p : c.passphrases) replies.push_back({p.prompt, value(p.text), p.ending});

  const Boot b = boot(image, disk, c.command_line(d), kFailed, kCpuMax, replies, "512", release);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/mapper/"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  for (const auto& line : c.lines(d)) EXPECT_NE(b.console.find("\n" + with_key(line)), std::string::npos) << line << "\n" << b.console;
  EXPECT_EQ(lines_with(b.console, kPassphrasePrompt).size(), c.passphrases.size()) << b.console;
  // Neither the key nor the passphrase shows.
  EXPECT_EQ(b.console.find(d["luks_key"]), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find(d["luks_passphrase"]), std::string::npos) << b.console;
}

const KeyCase kKeyCases[] = {
    {"CrypttabKeyFileOpensWithoutAPrompt", "KEY", "luks_key", false,
     [](const StorageDisks&) { return "root=/dev/mapper/cryptroot"; }, {},
     [](const StorageDisks&) {
       return std::vector<std::string>{"tovrel-init: unlocked /dev/vda (cryptroot) with key file KEY\n"};
     }},
    {"WrongCrypttabKeyFileFallsBackToThePrompt", "KEY", "not-the-key", false,
     [](const StorageDisks&) { return "root=/dev/mapper/cryptroot"; }, {"luks_passphrase"},
     [](const StorageDisks&) {
       return std::vector<std::string>{"tovrel-init: key file KEY does not open /dev/vda (cryptroot)\n",
                                       "tovrel-init: unlocked /dev/vda (cryptroot)\n"};
     }},
    {"CommandLineKeyOnASecondDisk", "none", "", true,
     [](const StorageDisks& d) {
       return "root=/dev/mapper/luks-" + d["luks_uuid"] + " rd.luks.key=/keys/root.key:LABEL=tovrelkeys";
     },
     {},
     [](const StorageDisks& d) {
       return std::vector<std::string>{"tovrel-init: unlocked /dev/vda (luks-" + d["luks_uuid"] +
                                       ") with key file /keys/root.key:LABEL=tovrelkeys\n"};
     }},
    {"KeyDeviceThatNeverComesFallsBackToThePrompt", "none", "", false,
     [](const StorageDisks& d) {
       return "root=/dev/mapper/luks-" + d["luks_uuid"] + " rd.luks.key=/keys/root.key:LABEL=tovrelkeys";
     },
     {"luks_passphrase"},
     [](const StorageDisks& d) {
       const std::string what = "/dev/vda (luks-" + d["luks_uuid"] + ")";
       return std::vector<std::string>{
           "tovrel-init: key device LABEL=tovrelkeys for " + what + " did not appear within 10 s (",
           "tovrel-init: unlocked " + what + "\n"};
     }},
};

// Every case on bookworm; on the later releases those that need no image of their own (a key
// file on a disk of its own, named on the command line), which the shared image serves.
std::vector<OnRelease<KeyCase>> key_cases() {
  std::vector<OnRelease<KeyCase>> cases;
  for (const auto& release : kReleases) {
    for (const auto& c : kKeyCases) {
      if (release == "bookworm" || c.crypttab_key == "none") cases.push_back({c, release});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stock, StorageUnlockedWithKeys, ::testing::ValuesIn(key_cases()), name_on_release<KeyCase>);

// Every case on every release.
template <typename Case, size_t N>
std::vector<OnRelease<Case>> on_every_release(const Case (&cases)[N]) {
  std::vector<OnRelease<Case>> all;
  for (const auto& release : kReleases) {
    for (const auto& c : cases) all.push_back({c, release});
  }
  return all;
}

// An emulated TPM (swtpm) on a copy of a state directory, for one boot: its QEMU arguments; it
// ends when QEMU lets go of it, or with this.
class EmulatedTpm {
 public:
  EmulatedTpm(const TempTree& t, const std::string& name, const std::optional<fs::path>& state) {
    dir_ = t.path(name);
    if (state) {
      fs::copy(*state, dir_, fs::copy_options::recursive);
      for (const auto& entry : fs::directory_iterator(dir_)) fs::permissions(entry.path(), fs::perms(0600));
    } else {
      fs::create_directories(dir_);
    }
    const RunResult r = run_command({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dir_.string(), "--ctrl",
                                     "type=unixio,path=" + (dir_ / "sock").string(), "--terminate", "--daemon",
                                     "--pid", "file=" + (dir_ / "pid").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  ~EmulatedTpm() {
    const std::string pid = read_file(dir_ / "pid");
    if (!pid.empty() && std::stoi(pid) > 0) ::kill(std::stoi(pid), SIGTERM);
  }
  EmulatedTpm(const EmulatedTpm&) = delete;
  EmulatedTpm& operator=(const EmulatedTpm&) = delete;

  std::vector<std::string> qemu_arguments() const {
    return {"-chardev", "socket,id=tpmchar,path=" + (dir_ / "sock").string(), "-tpmdev", "emulator,id=tpm0,chardev=tpmchar",
            "-device", "tpm-tis,tpmdev=tpm0"};
  }

 private:
  fs::path dir_;
};

// LUKS2 roots with a TPM2 token, enrolled by systemd-cryptenroll with the emulated TPM whose
// state make-storage-disks kept: the image (luks-tokens = tpm2, with this machine's plugin and
// TSS2 libraries) opens one without a prompt, and one enrolled with a PIN once the PIN is typed;
// with a fresh TPM the token fails and the passphrase opens it.
struct TpmCase {
  const char* name;
  std::string disk_prefix;  // "tpm_luks" or "tpm_pin_luks": its manifest keys
  bool own_tpm;             // the TPM it was enrolled with, or a fresh one
  std::vector<Typed> typed;
  std::string opened_by;    // the end of the init's "unlocked" line
  std::string before = "";  // a line before it
};

class StorageUnlockedWithTheTpm : public BootTest, public ::testing::WithParamInterface<OnRelease<TpmCase>> {};

TEST_P(StorageUnlockedWithTheTpm, OrAsksForThePassphrase) {
  const TpmCase& c = GetParam().c;
  const std::string& release = GetParam().release;
  // The TSS2 library is this machine's for bookworm's image; a later release's system has its own.
  if (run_command({"sh", "-c", "command -v swtpm"}).status != 0 || (release == "bookworm" && !fs::exists(kTss2Esys))) {
    GTEST_SKIP() << "swtpm or " << kTss2Esys << " is missing (run scripts/setup)";
  }
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image =
      image_for(t_, {"--no-auto-root-modules"}, "storage = luks lvm md\nluks-tokens = tpm2\n", "", "", release);
  ASSERT_FALSE(HasFailure());
  const std::string uuid = d[c.disk_prefix + "_uuid"];
  const std::string what = "/dev/vda (luks-" + uuid + ")";
  const EmulatedTpm tpm(t_, "tpm", c.own_tpm ? std::optional(d.dir / d["tpm_state"]) : std::nullopt);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> args = scratch_drive(d.dir / d[c.disk_prefix + "_image"]);
  const auto tpm_args = tpm.qemu_arguments();
  args.insert(args.end(), tpm_args.begin(), tpm_args.end());
  std::vector<Reply> replies;
  size_t passphrases = 0;
  for (const auto& p : c.typed) {
    replies.push_back({p.prompt, d.values.contains(p.text) ? d[p.text] : p.text, p.ending});
    passphrases += p.prompt == kPassphrasePrompt;
  }
  const Boot b = boot(image, args, "root=/dev/mapper/luks-" + uuid, kFailed, kCpuMax, replies, "512", release);
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/mapper/luks-" + uuid + " ext4"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  if (!c.before.empty()) {
    EXPECT_NE(b.console.find("\ntovrel-init: " + c.before + what + "\n"), std::string::npos) << b.console;
  }
  EXPECT_NE(b.console.find("\ntovrel-init: unlocked " + what + c.opened_by + "\n"), std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, kPassphrasePrompt).size(), passphrases) << b.console;
  for (const auto& p : c.typed) {
    if (d.values.contains(p.text)) {
      EXPECT_EQ(b.console.find(d[p.text]), std::string::npos) << b.console;
    }
  }
}

const TpmCase kTpmCases[] = {
    {"TokenOpensWithoutAPrompt", "tpm_luks", true, {}, " with its TPM2 token"},
    {"AFreshTpmFallsBackToThePassphrase", "tpm_luks", false, {"tpm_luks_passphrase"}, "",
     "the TPM2 token did not open "},
    {"TokenWithAPinAsksForIt", "tpm_pin_luks", true, {{"tpm_pin_luks_pin", "\n", "TPM2 PIN for "}},
     " with its TPM2 token"},
};

INSTANTIATE_TEST_SUITE_P(Stock, StorageUnlockedWithTheTpm, ::testing::ValuesIn(on_every_release(kTpmCases)),
                         name_on_release<TpmCase>);

// Remote unlock over SSH: images made with remote-unlock = ssh (their host key in the test's own
// /etc/tovrel, bound over the machine's), booted with user-mode networking whose one host
// forward listens on the loopback address alone. The test's ssh client pins the host key in its
// known_hosts as the README says, and logs in with the test's key.
class RemoteUnlockBoot : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/sbin/dropbear")) GTEST_SKIP() << "no /usr/sbin/dropbear (scripts/setup installs dropbear-bin)";
    t_.mkdir("etc/tovrel");
    t_.mkdir("host-tovrel");
    for (const char* key : {"admin", "stranger"}) {
      run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", t_.path(key).string()});
    }
    fs::copy_file(t_.path("admin.pub"), t_.path("keys"));
    port_ = free_loopback_port();
  }

  fs::path make_remote_image(const std::string& config) {
    HostBinds binds;
    binds.lib_modules = stock_kernel().lib_modules;
    binds.etc = t_.path("etc");
    binds.before = "mount --bind '" + t_.path("host-tovrel").string() + "' /etc/tovrel";
    const std::string text = "storage = luks lvm md\nremote-unlock = ssh\nssh-authorized-keys = " + t_.path("keys").string() +
                             "\n" + config;
    const RunResult r = run_tovrel(binds, t_.root(), {stock_kernel().version, "--init-bin", TOVREL_INIT_BINARY, "--no-auto-root-modules"},
                                   {{"TOVREL_BACKEND_DIR", TOVREL_BACKEND_DIR}, {"TOVREL_CONFIG", t_.write("tovrel.conf", text).string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Pinned as the README says: "[<host>]:<port> <the host key's public line>".
    const RunResult pub = run_command({"dropbearkey", "-y", "-f", t_.path("host-tovrel/dropbear_ed25519_host_key").string()});
    EXPECT_EQ(pub.status, 0) << pub.err;
    const size_t line = pub.out.find("ssh-ed25519 ");
    EXPECT_NE(line, std::string::npos) << pub.out;
    if (line != std::string::npos) {
      t_.write("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + pub.out.substr(line, pub.out.find('\n', line) - line) + "\n");
    }
    return t_.path("initramfs-linux-" + stock_kernel().version + ".img");
  }

  // The test's ssh client as `key` ("admin" or "stranger"), the host key pinned.
  SshLogin ssh(const std::string& key, const std::string& command, const std::string& input, bool keep_open = false,
               const std::vector<std::string>& options = {}) const {
    return run_ssh(port_, t_.path("known_hosts"), t_.path(key), command, input, keep_open, options);
  }

  // Boots `image` from the LUKS disk with `ip` on the command line, running `logins` in a thread
  // of its own once the first passphrase prompt shows on the console.
  Boot boot_with_logins(const fs::path& image, const StorageDisks& d, const std::string& ip,
                        const std::vector<Reply>& replies, const std::function<void()>& logins) {
    std::vector<std::string> args = scratch_drive(d.dir / d["luks_image"]);
    const auto net = forwarded_nic(port_);
    args.insert(args.end(), net.begin(), net.end());
    std::thread thread;
    const auto start = [&](const std::string& console) {
      if (!thread.joinable() && console.find(kPassphrasePrompt) != std::string::npos) thread = std::thread(logins);
      return false;
    };
    Boot b = boot(image, args, "root=/dev/mapper/luks-" + d["luks_uuid"] + " " + ip, kFailed, kCpuMax, replies, "512",
                  "bookworm", start);
    if (thread.joinable()) thread.join();
    return b;
  }

  int port_ = 0;
};

// What a boot leaves after the switch: no process of the SSH server, nothing of it in /run or
// /dev/pts, its interface down.
void expect_nothing_left(const Boot& b) {
  EXPECT_NE(b.console.find("tovrel-init: remote unlock: stopped the SSH server: no process of it left, nothing of it in /run\n"),
            std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("tovrel-boot-marker: process dropbear"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("tovrel-boot-marker: process tovrel-unlock"), std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("tovrel-boot-marker: left "), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: net eth0 down none\n"), std::string::npos) << b.console;
}

// One boot (ip=dhcp): a stranger's key and a password are refused, the admin's key gets the
// rescue shell when it asks (rescue-shell allows it), then the passphrase prompt, where a wrong
// passphrase counts as a try and the right one unlocks the root; nobody types on the console.
TEST_F(RemoteUnlockBoot, KeyLoginsAloneAnswerThePromptAndTheBootGoesOn) {
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image = make_remote_image("");
  ASSERT_FALSE(HasFailure());
  SshLogin stranger, password, shell, unlock;
  const Boot b = boot_with_logins(image, d, "ip=dhcp", {}, [&] {
    stranger = ssh("stranger", "", "");
    password = ssh("admin", "", "", false, {"-o", "PreferredAuthentications=password,keyboard-interactive"});
    shell = ssh("admin", "shell", "echo SHELL-$((6 * 7)); exit\n");
    unlock = ssh("admin", "", "not-the-passphrase\n" + d["luks_passphrase"] + "\n");
  });
  const std::string what = "/dev/vda (luks-" + d["luks_uuid"] + ")";
  EXPECT_EQ(stranger.status, 255) << stranger.output;
  EXPECT_NE(stranger.output.find("Permission denied (publickey)"), std::string::npos) << stranger.output;
  // The server offers no other way than a key.
  EXPECT_EQ(password.status, 255) << password.output;
  EXPECT_NE(password.output.find("Permission denied (publickey)"), std::string::npos) << password.output;
  EXPECT_EQ(shell.status, 0) << shell.output;
  EXPECT_NE(shell.output.find("SHELL-42"), std::string::npos) << shell.output;
  EXPECT_EQ(unlock.status, 0) << unlock.output;
  EXPECT_EQ(lines_with(unlock.output, "Passphrase for " + what + ": ").size(), 2u) << unlock.output;
  EXPECT_NE(unlock.output.find("tovrel-init: wrong passphrase for " + what + ", try again\n"), std::string::npos) << unlock.output;
  EXPECT_NE(unlock.output.find("tovrel-init: unlocked " + what + "\n"), std::string::npos) << unlock.output;
  EXPECT_NE(unlock.output.find("tovrel-init: the init asks no more passphrases for now\n"), std::string::npos) << unlock.output;

  EXPECT_NE(b.console.find("tovrel-init: eth0: 10.0.2.15/24 by DHCP from 10.0.2.2"), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-init: remote unlock: SSH server on port 22"), std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, "tovrel-init: Passphrase for " + what + " answered over SSH").size(), 2u) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/mapper/luks-" + d["luks_uuid"] + " ext4"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  EXPECT_EQ(b.console.find(d["luks_passphrase"]), std::string::npos) << b.console;
  expect_nothing_left(b);
}

// rescue-shell = no, a static ip=: a login that asks for a shell gets the prompt alone. The
// console and the login wait on the same prompt and answer in turn: the login's wrong passphrase
// is a try, and the console's right one ends the login's prompt too.
TEST_F(RemoteUnlockBoot, WithoutTheRescueShellTheLoginGetsThePromptAndTheConsoleAnswersInTurn) {
  const StorageDisks& d = storage_disks();
  ASSERT_TRUE(d.problem.empty()) << d.problem;
  const fs::path image = make_remote_image("rescue-shell = no\n");
  ASSERT_FALSE(HasFailure());
  const std::string what = "/dev/vda (luks-" + d["luks_uuid"] + ")";
  SshLogin login;
  // The address user-mode networking forwards to, set by hand.
  const Boot b = boot_with_logins(image, d, "ip=10.0.2.15::10.0.2.2:255.255.255.0::eth0:off",
                                  {{"try again\nPassphrase for ", d["luks_passphrase"]}},
                                  [&] { login = ssh("admin", "shell", "not-the-passphrase\n", true); });
  EXPECT_EQ(login.status, 0) << login.output;
  EXPECT_NE(login.output.find("tovrel-unlock: no shell: the rescue shell is turned off ("), std::string::npos) << login.output;
  EXPECT_EQ(login.output.find("starting /bin/sh"), std::string::npos) << login.output;
  EXPECT_EQ(lines_with(login.output, "Passphrase for " + what + ": ").size(), 2u) << login.output;
  EXPECT_NE(login.output.find("tovrel-init: wrong passphrase for " + what + ", try again\n"), std::string::npos) << login.output;
  EXPECT_NE(login.output.find("tovrel-init: Passphrase for " + what + " answered on the console\n"), std::string::npos)
      << login.output;
  EXPECT_NE(login.output.find("tovrel-init: unlocked " + what + "\n"), std::string::npos) << login.output;

  EXPECT_NE(b.console.find("tovrel-init: eth0: 10.0.2.15/24 (ip=10.0.2.15::10.0.2.2:255.255.255.0::eth0:off)"),
            std::string::npos) << b.console;
  EXPECT_EQ(lines_with(b.console, "tovrel-init: Passphrase for " + what + " answered over SSH").size(), 1u) << b.console;
  EXPECT_EQ(lines_with(b.console, "Passphrase for " + what + ": ").size(), 2u) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/mapper/luks-" + d["luks_uuid"] + " ext4"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
  expect_nothing_left(b);
}


// A unified kernel image of the stock kernel and a tovrel image, made by the built tovrel-uki with
// Debian's EFI stub, started by the firmware (Debian's OVMF) as the removable-media boot loader of
// a FAT ESP. Nothing but the command line embedded in the image names the root. On bookworm the
// stub is this machine's (systemd 252's) and the image the virtio and ext4 one; on trixie the stub
// is systemd 257's from trixie's systemd-boot-efi and the image trixie's storage image.
struct UkiCase {
  const char* name;
  std::string release;
  std::string version_id;  // of the os-release the image embeds
  std::vector<std::string> options;
  std::string config;
};

void PrintTo(const UkiCase& c, std::ostream* os) { *os << c.name; }

const UkiCase kUkiCases[] = {
    {"Bookworm", "bookworm", "12", kVirtioExt4, ""},
    {"OnTrixie", "trixie", "13", {"--no-auto-root-modules"}, "storage = luks lvm md\n"},
};

class UnifiedKernelImage : public BootTest, public ::testing::WithParamInterface<UkiCase> {};

TEST_P(UnifiedKernelImage, BootsFromTheEspToTheRoot) {
  const UkiCase& c = GetParam();
  const fs::path code = "/usr/share/OVMF/OVMF_CODE.fd", vars = "/usr/share/OVMF/OVMF_VARS.fd";
  const fs::path stub = c.release == "bookworm" ? fs::path("/usr/lib/systemd/boot/efi/linuxx64.efi.stub")
                                                : shared_image_dir(c.release) / "linuxx64.efi.stub";
  for (const auto& needed : {code, vars}) {
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing (run scripts/setup)";
  }
  if (c.release == "bookworm" && !fs::exists(stub)) GTEST_SKIP() << stub << " is missing (run scripts/setup)";
  ASSERT_TRUE(fs::exists(stub)) << stub << " is missing (SharedImages.BuildOnTrixie copies it)";
  const StockKernel& kernel = stock_kernel(c.release);
  ASSERT_TRUE(kernel.problem.empty()) << kernel.problem;
  const fs::path disk = make_disk(t_, FsType::Ext4, false);
  const fs::path image = image_for(t_, c.options, c.config, "", "", c.release);
  ASSERT_FALSE(HasFailure());

  const fs::path uki = t_.path("linux.efi");
  // Without "quiet", so that the kernel shows the command line it was given.
  const std::string command_line = "console=ttyS0 panic=-1 no_timer_check root=UUID=" + std::string(kFsUuid);
  const RunResult made = run_command({TOVREL_UKI_BINARY, "--kernel", kernel.vmlinuz.string(), "--initrd",
                                      image.string(), "--cmdline", command_line, "--os-release",
                                      t_.write("os-release", "ID=debian\nVERSION_ID=" + c.version_id + "\n").string(),
                                      "--stub", stub.string(), kernel.version, uki.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  // The ESP: FAT made by mkfs.vfat and filled by mtools, without a loop mount.
  const fs::path esp = t_.path("esp.img");
  run_ok({"mkfs.vfat", "-C", esp.string(), "65536"});
  run_ok({"mmd", "-i", esp.string(), "::/EFI", "::/EFI/BOOT"});
  run_ok({"mcopy", "-i", esp.string(), uki.string(), "::/EFI/BOOT/BOOTX64.EFI"});
  const fs::path own_vars = t_.path("OVMF_VARS.fd");
  fs::copy_file(vars, own_vars);
  ASSERT_FALSE(HasFailure());

  // The ESP on IDE, which the firmware reads and the image has no driver for; the root on virtio.
  const std::vector<std::string> argv = {
      "qemu-system-x86_64", "-cpu", "max", "-m", "512", "-nographic", "-no-reboot", "-nic", "none",
      "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code.string(),
      "-drive", "if=pflash,format=raw,unit=1,file=" + own_vars.string(),
      "-drive", "file=" + esp.string() + ",format=raw,if=ide",
      "-drive", "file=" + disk.string() + ",format=raw,if=virtio"};
  const Boot b = run_qemu(argv, kBootLimit, kFailed);
  EXPECT_NE(b.console.find("Kernel command line: " + command_line), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-init: kernel " + kernel.version), std::string::npos) << b.console;
  EXPECT_NE(b.console.find("tovrel-boot-marker: root /dev/vda ext4 ro"), std::string::npos) << b.console;
  EXPECT_TRUE(b.powered_off) << b.console;
}

INSTANTIATE_TEST_SUITE_P(Stock, UnifiedKernelImage, ::testing::ValuesIn(kUkiCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrel::testing
