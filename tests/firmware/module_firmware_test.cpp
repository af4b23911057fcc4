/*
 * Checks which firmware files the image gets for the modules it carries. The first tests feed text
 * to the small parts: the compressed forms a kernel configuration allows and the note about absent
 * files. The stage tests lay out a host tree in a TempTree, with module files from write_module,
 * and hand it to run_stage, which runs the kernel modules stage and returns the archive's firmware
 * files and the messages. The tree has to be complete before run_stage is called, since the stage
 * reads modules, modules.dep, firmware and kernel configuration from it.
 */
#include "firmware/module_firmware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "stages/kernel_modules.h"
#include "support/process.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempTree;

// The switch CONFIG_FW_LOADER_COMPRESS decides first: without it both forms are off, even where
// the XZ and ZSTD lines say y. With the switch on and neither choice mentioned, xz is assumed; a
// line saying that XZ is not set turns that assumption off, as in the zstd case.
TEST(FirmwareForms, FromTheKernelConfiguration) {
  struct Case {
    const char* what;
    std::string config;
    FirmwareForms want;
  };
  const Case cases[] = {
      {"Debian 12's kernel",
       "CONFIG_FW_LOADER=y\nCONFIG_FW_LOADER_COMPRESS=y\nCONFIG_FW_LOADER_COMPRESS_XZ=y\n"
       "# CONFIG_FW_LOADER_COMPRESS_ZSTD is not set\n",
       {.xz = true, .zst = false}},
      {"zstd only", "CONFIG_FW_LOADER_COMPRESS=y\n# CONFIG_FW_LOADER_COMPRESS_XZ is not set\n"
                    "CONFIG_FW_LOADER_COMPRESS_ZSTD=y\n",
       {.xz = false, .zst = true}},
      {"both", "CONFIG_FW_LOADER_COMPRESS=y\nCONFIG_FW_LOADER_COMPRESS_XZ=y\nCONFIG_FW_LOADER_COMPRESS_ZSTD=y",
       {.xz = true, .zst = true}},
      {"a kernel from before the choice: xz alone", "CONFIG_FW_LOADER=y\nCONFIG_FW_LOADER_COMPRESS=y\n",
       {.xz = true, .zst = false}},
      {"no compression", "CONFIG_FW_LOADER=y\n# CONFIG_FW_LOADER_COMPRESS is not set\n", {.xz = false, .zst = false}},
      {"choices without the switch", "CONFIG_FW_LOADER_COMPRESS_XZ=y\nCONFIG_FW_LOADER_COMPRESS_ZSTD=y\n",
       {.xz = false, .zst = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_firmware_forms(c.config), c.want);
  }
}

// The stock kernels' own configurations: Debian 12's loader reads .xz firmware, Debian 13's .xz and .zst.
TEST(FirmwareFormsE2e, OfTheStockKernels) {
  const char* fixtures = std::getenv("TOVREL_KERNEL_FIXTURES");
  // An empty variable counts as unset, or the fixture paths would turn relative to the working
  // directory.
  if (!fixtures || !*fixtures) GTEST_SKIP() << "TOVREL_KERNEL_FIXTURES is not set (scripts/test sets it)";
  const struct {
    const char* kernel;
    const char* tree;
    FirmwareForms want;
  } cases[] = {{".", "plain", {.xz = true, .zst = false}}, {"trixie", "shipped", {.xz = true, .zst = true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const std::filesystem::path dir = std::filesystem::path(fixtures) / c.kernel;
    // The version is the first line of the file. Without a newline, find gives npos and substr
    // keeps the whole text.
    const std::string kver = read_file(dir / "kver").substr(0, read_file(dir / "kver").find('\n'));
    EXPECT_EQ(firmware_forms(HostRoot(dir / c.tree), kver), c.want);
  }
}

// Up to three names are given in full. From the fourth on the rest become "...", while the number
// still counts them all: five missing files give "a, b, c, ..." after a 5. No missing file gives
// no note, not a note of 0.
TEST(MissingFirmwareNote, CountAndTheFirstFewNames) {
  struct Case {
    std::vector<std::string> missing;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a.bin"}, "note: 1 firmware file named by modules is not on this host: a.bin\n"},
      {{"a.bin", "b/c.bin", "d.bin"}, "note: 3 firmware files named by modules are not on this host: a.bin, b/c.bin, d.bin\n"},
      {{"a", "b", "c", "d", "e"}, "note: 5 firmware files named by modules are not on this host: a, b, c, ...\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_firmware_note(c.missing), c.want);
}

// A module file as the kernel's build leaves it, as far as the reader cares: an ELF object with a
// .modinfo section of NUL-ended key=value strings.
void write_module(const TempTree& t, const std::string& path, const std::vector<std::string>& modinfo) {
  std::string section;
  // The NUL is added as a char; as a string literal "\0" it would add nothing and the entries
  // would run together.
  for (const auto& entry : modinfo) section += entry + '\0';
  const auto raw = t.write("modinfo.bin", section);
  // With -I binary, objcopy wraps the raw bytes in an ELF object as its .data section, which the
  // rename then turns into .modinfo.
  const auto r = run_command({"objcopy", "-I", "binary", "-O", "elf64-x86-64", "--rename-section",
                              ".data=.modinfo", raw.string(), t.path(path).string()});
  // ASSERT_EQ returns from this function alone, so the function must stay void and the calling
  // test goes on after a failure.
  ASSERT_EQ(r.status, 0) << r.err;
}

// What one run of the stage leaves to compare: firmware files by name, and the text written to the
// error stream, which the tests match whole so that an extra message fails them.
struct StageRun {
  std::map<std::string, std::string> firmware;  // image path below lib/firmware -> contents
  std::string err;
};

// Asks for the modules netdev and gfx alone, with the default and automatic ones turned off, so
// that the tests control which .modinfo sections matter. The tree must carry both modules under
// version 6.1.0.
StageRun run_stage(const TempTree& t) {
  BuildConfig config{Cli{}, "6.1.0", "/lib/modules/6.1.0", Backend::Toybox, HostRoot(t.root())};
  config.cli.no_default_modules = true;
  config.cli.no_auto_root_modules = true;
  config.cli.modules = {"netdev", "gfx"};
  ArchiveBuilder archive(0);
  std::ostringstream err;
  const auto r = testing::apply_stage(KernelModulesModule(), config, archive, err);
  // EXPECT and not ASSERT, which can't be used in a function that returns a value.
  EXPECT_TRUE(r) << r.error().chain();
  StageRun run{{}, err.str()};
  for (const auto& [path, entry] : archive.entries()) {
    // Entries that are not regular files are passed over, so a name in the result proves that the
    // archive holds the contents themselves, not a link.
    const auto* file = std::get_if<File>(&entry);
    if (!file || !path.starts_with("lib/firmware/")) continue;
    EXPECT_EQ(file->mode, 0644u) << path;
    // 13 is the length of "lib/firmware/", so "lib/firmware/vendor/net.bin" is kept as
    // "vendor/net.bin".
    run.firmware[path.substr(13)] = file->data;
  }
  return run;
}

TEST(ModuleFirmware, TheModulesNamedFilesGoInAtTheirPaths) {
  TempTree t;
  const std::string dir = "lib/modules/6.1.0/";
  t.mkdir(dir + "kernel/net");
  // The last name climbs out of lib/firmware. It must be reported as missing, although etc/secret
  // is written to the tree below.
  write_module(t, dir + "kernel/net/netdev.ko",
               {"license=GPL", "firmware=vendor/net.bin", "firmware=vendor/packed.bin", "firmware=linked.bin",
                "firmware=missing-a.bin", "firmware=../../../etc/secret"});
  t.mkdir(dir + "kernel/gpu");
  write_module(t, dir + "kernel/gpu/gfx.ko", {"firmware=vendor/net.bin", "firmware=missing-b.bin", "name=gfx"});
  // The second module is stored compressed: its .modinfo is read once it is unpacked.
  ASSERT_EQ(run_command({"zstd", "-q", "--rm", t.path(dir + "kernel/gpu/gfx.ko").string()}).status, 0);
  // The paths must be those on disk, so gfx is listed with the .zst that the compression above
  // gave it.
  t.write(dir + "modules.dep", "kernel/net/netdev.ko:\nkernel/gpu/gfx.ko.zst:\n");

  t.write("lib/firmware/vendor/net.bin", "net firmware");
  t.write("lib/firmware/vendor/packed.bin.xz", "xz form");
  t.write("lib/firmware/vendor/packed.bin.zst", "zstd form");
  t.write("lib/firmware/vendor/real.bin", "reached through a link");
  // The target is absolute, so it has to be looked up below the host root of the test, not in the
  // running machine's own /lib/firmware.
  t.symlink("lib/firmware/linked.bin", "/lib/firmware/vendor/real.bin");
  t.write("etc/secret", "outside the firmware directory");
  // The names come sorted, not in the order the modules give them: netdev names missing-a.bin
  // before the path with dots.
  const std::string missing_three = "../../../etc/secret, missing-a.bin, missing-b.bin\n";

  struct Case {
    const char* what;
    std::optional<std::string> kernel_config;
    std::map<std::string, std::string> want;
    std::string err;
  };
  // packed.bin exists in compressed forms only, so the configuration decides its fate: xz, zst, or
  // neither. In the last case it becomes the fourth missing file, sorts after the other three and
  // is hidden behind the "...". net.bin is named by both modules and still goes in once.
  const Case cases[] = {
      {"xz only, as Debian's kernel",
       "CONFIG_FW_LOADER_COMPRESS=y\nCONFIG_FW_LOADER_COMPRESS_XZ=y\n# CONFIG_FW_LOADER_COMPRESS_ZSTD is not set\n",
       {{"linked.bin", "reached through a link"}, {"vendor/net.bin", "net firmware"},
        {"vendor/packed.bin.xz", "xz form"}},
       "note: 3 firmware files named by modules are not on this host: " + missing_three},
      {"no configuration: the form the kernel tries first", std::nullopt,
       {{"linked.bin", "reached through a link"}, {"vendor/net.bin", "net firmware"},
        {"vendor/packed.bin.zst", "zstd form"}},
       "note: 3 firmware files named by modules are not on this host: " + missing_three},
      {"no compressed firmware", "# CONFIG_FW_LOADER_COMPRESS is not set\n",
       {{"linked.bin", "reached through a link"}, {"vendor/net.bin", "net firmware"}},
       "note: 4 firmware files named by modules are not on this host: ../../../etc/secret, missing-a.bin, "
       "missing-b.bin, ...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the configuration of the case before, or the case without one would read the xz
    // choice of the first. Nothing to remove is no error.
    std::filesystem::remove(t.path("boot/config-6.1.0"));
    if (c.kernel_config) t.write("boot/config-6.1.0", *c.kernel_config);
    const StageRun run = run_stage(t);
    EXPECT_EQ(run.firmware, c.want);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ModuleFirmware, NothingNamedNothingAdded) {
  TempTree t;
  t.mkdir("lib/modules/6.1.0/kernel");
  write_module(t, "lib/modules/6.1.0/kernel/netdev.ko", {"license=GPL"});
  // A module file that can't be parsed must not fail the stage or cause a message; it just names
  // no firmware. The net.bin below is on the host but unnamed, so it stays out of the archive.
  t.write("lib/modules/6.1.0/kernel/gfx.ko", "not an ELF file");
  t.write("lib/modules/6.1.0/modules.dep", "kernel/netdev.ko:\nkernel/gfx.ko:\n");
  t.write("lib/firmware/vendor/net.bin", "net firmware");
  const StageRun run = run_stage(t);
  EXPECT_TRUE(run.firmware.empty());
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tovrel
