// The built binary on the stock kernels of Debian 12 and 13, as a user runs it: the kernel's module
// tree bound at /lib/modules in a private mount namespace. Debian 12's as unpacked (.ko) and with
// the needed modules compressed as .ko.zst and as .ko.gz; Debian 13's as unpacked, every module a
// .ko.xz. kmod's modprobe is the oracle for which modules belong in, and the compression programs
// for their bytes. The trees come from tests/e2e/prepare-kernel-fixtures through
// TOVREL_KERNEL_FIXTURES.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "modules/module_graph.h"
#include "modules/module_name.h"
#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::read_file;
using testing::TempTree;

const std::vector<std::string> kDefaultModules = {
    "ahci",   "sd_mod",   "sr_mod",   "nvme",        "ext4",   "xfs",        "btrfs",
    "vfat",   "fat",      "virtio_pci", "virtio_blk", "virtio_scsi", "virtio_net", "virtio_ring",
    "usbhid", "xhci_hcd", "xhci_pci", "usb_storage", "dm_mod", "loop",
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A module file's bytes as the kernel loads them: decompressed by its form's own program.
std::string module_bytes(const fs::path& file) {
  const std::string name = file.filename().string();
  std::vector<std::string> argv;
  if (name.ends_with(".zst")) argv = {"zstd", "-q", "-dc"};
  if (name.ends_with(".xz")) argv = {"xz", "-q", "-dc"};
  if (name.ends_with(".gz")) argv = {"gzip", "-q", "-dc"};
  if (argv.empty()) return read_file(file);
  argv.push_back(file.string());
  const RunResult r = testing::run_command(argv);
  EXPECT_EQ(r.status, 0) << file << ": " << r.err;
  return r.out;
}

struct Tree {
  const char* name;
  const char* kernel;   // the kernel's directory below the fixtures: "." for Debian 12's
  const char* tree;     // the tree bound at /lib/modules, below that directory
  const char* package;  // the kernel's tree as its package ships it, below that directory
};

void PrintTo(const Tree& tree, std::ostream* out) { *out << tree.name; }

class RealKernelE2e : public ::testing::TestWithParam<Tree> {
 protected:
  void SetUp() override {
    const char* fixtures = std::getenv("TOVREL_KERNEL_FIXTURES");
    if (!fixtures || !*fixtures) {
      GTEST_SKIP() << "TOVREL_KERNEL_FIXTURES is not set: run tests/e2e/prepare-kernel-fixtures and pass the "
                      "directory it prints (scripts/test does)";
    }
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    kernel_dir_ = fs::path(fixtures) / GetParam().kernel;
    ASSERT_TRUE(fs::exists(kernel_dir_ / "kver")) << kernel_dir_ << ": run tests/e2e/prepare-kernel-fixtures again";
    kver_ = lines_of(read_file(kernel_dir_ / "kver")).at(0);
    package_dir_ = kernel_dir_ / GetParam().package / "lib/modules" / kver_;

    t_.write("init", "#!/bin/sh\n", 0755);
    t_.write("userland/bin/toybox", "toybox\n", 0755);
    t_.mkdir("backends");
    const RunResult tar = testing::run_command({"tar", "-cJf", t_.path("backends/toybox.tar.xz").string(), "-C",
                                                t_.path("userland").string(), "bin"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    t_.mkdir("work");
  }

  // The module files modprobe loads for `module` from the package's tree, relative to the module
  // directory and without a compression suffix, as the image names them.
  std::set<std::string> modprobe_files(const std::string& module) const {
    const RunResult r =
        testing::run_command({"modprobe", "-C", "/nonexistent", "-d", (kernel_dir_ / GetParam().package).string(),
                              "-S", kver_, "--show-depends", module});
    EXPECT_EQ(r.status, 0) << module << ": " << r.err;
    std::set<std::string> files;
    const std::string prefix = "insmod " + package_dir_.string() + "/";
    for (const std::string& line : lines_of(r.out)) {
      if (!line.starts_with(prefix)) continue;
      std::string rel = line.substr(prefix.size());
      while (!rel.empty() && rel.back() == ' ') rel.pop_back();
      files.insert(without_compression(rel));
    }
    return files;
  }

  static std::string without_compression(std::string path) {
    for (const std::string_view suffix : {".zst", ".xz", ".gz"}) {
      if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
    }
    return path;
  }

  fs::path kernel_dir_;
  std::string kver_;
  fs::path package_dir_;
  TempTree t_;
};

TEST_P(RealKernelE2e, ImageHoldsTheDefaultModulesAndWhatTheyNeed) {
  testing::HostBinds binds;
  binds.lib_modules = kernel_dir_ / GetParam().tree / "lib/modules";
  const RunResult r =
      testing::run_tovrel(binds, t_.path("work"), {kver_, "--no-auto-root-modules", "--init-bin", t_.path("init")},
                          {{"TOVREL_BACKEND_DIR", t_.path("backends").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote initramfs-linux-" + kver_ + ".img (zstd level 22)\n");
  EXPECT_EQ(r.err, "");

  const auto archive = testing::zstd_decompress(t_.path("work/initramfs-linux-" + kver_ + ".img"));
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  const auto files = testing::newc_by_name(*records);

  // The package's module files by the names the image gives them.
  auto graph = ModuleGraph::load(HostRoot(kernel_dir_ / GetParam().package), "/lib/modules/" + kver_);
  ASSERT_TRUE(graph) << graph.error().chain();
  std::unordered_map<std::string, std::string> shipped;
  for (const auto& [path, deps] : graph->deps()) shipped.emplace(without_compression(path), path);

  // The image's modules, each byte for byte the package's module as the kernel loads it.
  const std::string image_dir = "lib/modules/" + kver_ + "/";
  std::set<std::string> modules;
  for (const auto& [name, record] : files) {
    if (!name.starts_with(image_dir + "kernel/") || (record.mode & 0170000) != 0100000) continue;
    const std::string rel = name.substr(image_dir.size());
    modules.insert(rel);
    EXPECT_EQ(record.mode, 0100644u) << rel;
    ASSERT_TRUE(shipped.contains(rel)) << rel << " is not a module of the package";
    EXPECT_TRUE(record.data == module_bytes(package_dir_ / shipped.at(rel))) << rel << " differs from the package's file";
  }
  for (const char* metadata : {"modules.builtin", "modules.builtin.modinfo", "modules.order"}) {
    ASSERT_TRUE(files.contains(image_dir + metadata)) << metadata;
    EXPECT_TRUE(files.at(image_dir + metadata).data == read_file(package_dir_ / metadata)) << metadata;
  }
  EXPECT_FALSE(files.contains(image_dir + "modules.dep"));

  // modules.load names each module once, after every module it depends on.
  ASSERT_TRUE(files.contains("etc/initramfs/modules.load"));
  std::unordered_map<std::string, size_t> place;
  const std::vector<std::string> load = lines_of(files.at("etc/initramfs/modules.load").data);
  for (size_t i = 0; i < load.size(); ++i) {
    ASSERT_TRUE(load[i].starts_with("/" + image_dir)) << load[i];
    EXPECT_TRUE(place.emplace(load[i].substr(1 + image_dir.size()), i).second) << "twice: " << load[i];
  }
  EXPECT_EQ(load.size(), modules.size());
  for (const std::string& rel : modules) {
    ASSERT_TRUE(place.contains(rel)) << rel << " is not in modules.load";
    for (const std::string& dep_path : graph->deps().at(shipped.at(rel))) {
      const std::string dep = without_compression(dep_path);
      ASSERT_TRUE(place.contains(dep)) << rel << " needs " << dep;
      EXPECT_LT(place.at(dep), place.at(rel)) << rel << " needs " << dep;
    }
  }

  // The image holds what modprobe loads for the default modules, and the soft dependencies of every
  // module in it, found as modprobe finds them for each name (modprobe itself follows only the first
  // softdep line of a module). Pre ones load before the module, post ones after it.
  std::set<std::string> wanted, soft;
  for (const std::string& name : kDefaultModules) wanted.merge(modprobe_files(name));
  // An image for any machine also carries efivarfs, for HibernateLocation on an EFI machine.
  wanted.merge(modprobe_files("efivarfs"));
  std::set<std::string> names;
  std::unordered_map<std::string, std::string> file_of;
  for (const std::string& rel : modules) {
    names.insert(normalize_module_name(rel));
    file_of[normalize_module_name(rel)] = rel;
  }
  for (const std::string& line : lines_of(read_file(package_dir_ / "modules.softdep"))) {
    std::istringstream words(line);
    std::string keyword, module, target, mode;
    if (!(words >> keyword >> module) || keyword != "softdep" || !names.contains(normalize_module_name(module))) {
      continue;
    }
    const std::string& module_file = file_of.at(normalize_module_name(module));
    while (words >> target) {
      if (target == "pre:" || target == "post:") {
        mode = target;
        continue;
      }
      if (mode.empty()) continue;  // a name before any pre: or post: is not loaded
      for (const std::string& rel : modprobe_files(target)) {
        soft.insert(rel);
        ASSERT_TRUE(place.contains(rel)) << module << " softdep " << target << ": " << rel << " is missing";
        if (mode == "pre:") {
          EXPECT_LT(place.at(rel), place.at(module_file)) << module << " pre: " << rel;
        } else {
          EXPECT_GT(place.at(rel), place.at(module_file)) << module << " post: " << rel;
        }
      }
    }
  }
  for (const std::string& rel : modules) {
    EXPECT_TRUE(wanted.contains(rel) || soft.contains(rel)) << rel << " is more than modprobe loads";
  }
  for (const std::string& rel : wanted) EXPECT_TRUE(modules.contains(rel)) << rel << " is missing";
  // Each default module is in, unless the kernel has it built in (Debian 13's has virtio_pci).
  std::set<std::string> builtin;
  for (const std::string& line : lines_of(read_file(package_dir_ / "modules.builtin"))) {
    builtin.insert(normalize_module_name(line));
  }
  for (const std::string& name : kDefaultModules) {
    EXPECT_TRUE(names.contains(name) || builtin.contains(name)) << name;
  }
}

// drivers = most: the controllers' and keyboards' drivers that a generic image needs, each with
// what modprobe loads for it; not the blind probers, the network's storage nor the rest of the tree.
TEST_P(RealKernelE2e, DriversMostHoldsTheControllersAndKeyboardsDrivers) {
  // Each release once: the compressed trees' forms are the default list's test.
  if (std::string_view(GetParam().tree) != GetParam().package) GTEST_SKIP() << "the default test covers this form";
  testing::HostBinds binds;
  binds.lib_modules = kernel_dir_ / GetParam().tree / "lib/modules";
  t_.write("tovrel.conf", "drivers = most\n");
  const RunResult r = testing::run_tovrel(
      binds, t_.path("work"), {kver_, "--no-auto-root-modules", "--init-bin", t_.path("init")},
      {{"TOVREL_BACKEND_DIR", t_.path("backends").string()}, {"TOVREL_CONFIG", t_.path("tovrel.conf").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("drivers = most: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  const auto archive = testing::zstd_decompress(t_.path("work/initramfs-linux-" + kver_ + ".img"));
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  const auto files = testing::newc_by_name(*records);
  const std::string image_dir = "lib/modules/" + kver_ + "/";
  std::set<std::string> modules, names;
  for (const auto& [name, record] : files) {
    if (!name.starts_with(image_dir + "kernel/") || (record.mode & 0170000) != 0100000) continue;
    modules.insert(name.substr(image_dir.size()));
    names.insert(normalize_module_name(name));
  }
  std::set<std::string> builtin;
  for (const std::string& line : lines_of(read_file(package_dir_ / "modules.builtin"))) {
    builtin.insert(normalize_module_name(line));
  }
  const std::vector<std::string> wanted = {
      "ahci", "ata_piix", "pata_amd", "sata_nv", "sata_sil24", "vmw_pvscsi", "megaraid_sas", "sym53c8xx",
      "mpt3sas", "mptspi", "hv_storvsc", "aacraid", "virtio_blk", "virtio_scsi", "nvme", "vmd", "sd_mod",
      "sr_mod", "uas", "usb_storage", "ehci_pci", "ohci_pci", "uhci_hcd", "xhci_pci",
      "mmc_block", "sdhci_pci", "sdhci_acpi", "rtsx_pci_sdmmc", "usbhid", "hid_generic", "atkbd",
  };
  for (const std::string& name : wanted) {
    if (builtin.contains(name)) continue;
    EXPECT_TRUE(names.contains(name)) << name;
    for (const std::string& rel : modprobe_files(name)) EXPECT_TRUE(modules.contains(rel)) << name << " needs " << rel;
  }
  for (const char* name : {"scsi_debug", "floppy", "pata_legacy", "bnx2fc", "qedf", "e1000e", "snd_hda_intel"}) {
    EXPECT_FALSE(names.contains(name)) << name;
  }
  EXPECT_EQ(lines_of(files.at("etc/initramfs/modules.load").data).size(), modules.size());
}

INSTANTIATE_TEST_SUITE_P(Trees, RealKernelE2e,
                         ::testing::Values(Tree{"debian12_plain", ".", "plain", "plain"},
                                           Tree{"debian12_zst", ".", "zst", "plain"},
                                           Tree{"debian12_gz", ".", "gz", "plain"},
                                           Tree{"debian13_xz", "trixie", "shipped", "shipped"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrel
