/*
 * Runs the kernel module stage over small module trees in a temporary directory and compares the
 * archive it fills. A request is looked up in modules.dep or among the built-in modules, its
 * dependencies are put before it, and each file is unpacked if compressed and stored under a plain
 * .ko path. The load list in etc/initramfs/modules.load names those paths in the same order.
 * Further tests cover empty requests, built-in modules, two index paths that share one archive
 * path, and the exact error text when an index or a module cannot be read.
 */
#include "stages/kernel_modules.h"

#include <gtest/gtest.h>

#include "modules/zstd_frames.h"
#include "support/process.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;
using testing::zstd_frame;

// A build of kernel 6.1.0 whose module tree lies in `tree`, asking for `modules` alone: no default
// list and no detection, so the request list is the command line's.
BuildConfig config_for(const TempTree& tree, std::vector<std::string> modules) {
  // The module directory is given as the host sees it, with the temporary tree as the host's root,
  // so error messages show /lib/modules/6.1.0 and not the temporary path.
  BuildConfig config{Cli{}, "6.1.0", "/lib/modules/6.1.0", Backend::Toybox, HostRoot(tree.root())};
  config.cli.modules = std::move(modules);
  config.cli.no_default_modules = true;
  config.cli.no_auto_root_modules = true;
  return config;
}

// The files of the archive and their contents (directories left out).
std::map<std::string, std::string> files_of(const ArchiveBuilder& archive) {
  std::map<std::string, std::string> files;
  for (const auto& [path, entry] : archive.entries()) {
    // get_if gives null for an entry of another type, which is passed over. The mode check rides
    // along here, so each test that lists files also requires 0644 of them.
    if (const auto* file = std::get_if<File>(&entry)) {
      EXPECT_EQ(file->mode, 0644u) << path;
      files[path] = file->data;
    }
  }
  return files;
}

// Writes the metadata that goes into the image beside requested modules. The modinfo record is 16
// characters and a closing NUL, hence the length 17; without it the NUL would be lost.
// `with_order` set to false leaves modules.order to the caller.
void write_metadata(const TempTree& t, bool with_order = true) {
  t.write("lib/modules/6.1.0/modules.builtin", "kernel/fs/ext4/ext4.ko\n");
  t.write("lib/modules/6.1.0/modules.builtin.modinfo", std::string("ext4.license=GPL\0", 17));
  if (with_order) t.write("lib/modules/6.1.0/modules.order", "kernel/drivers/ata/ahci.ko\n");
}

TEST(KernelModulesModule, EmptyRequestListAddsOnlyAnEmptyLoadList) {
  TempTree t;
  t.write("lib/modules/6.1.0/modules.dep", "kernel/drivers/ata/ahci.ko:\n");
  // The metadata is on the host but is not expected in the archive: with nothing requested, it
  // stays out.
  write_metadata(t);
  ArchiveBuilder archive(0);
  ASSERT_OK(testing::apply_stage(KernelModulesModule(), config_for(t, {}), archive));
  EXPECT_EQ(files_of(archive), (std::map<std::string, std::string>{{"etc/initramfs/modules.load", ""}}));
}

TEST(KernelModulesModule, BuiltInModulesGiveMetadataAndAnEmptyLoadList) {
  TempTree t;
  t.write("lib/modules/6.1.0/modules.dep", "kernel/drivers/ata/ahci.ko:\n");
  write_metadata(t, /*with_order=*/false);
  t.mkdir("lib/modules/6.1.0/modules.order");  // not a regular file: skipped like a missing one
  ArchiveBuilder archive(0);
  // ext4 has no line in modules.dep and is found through modules.builtin alone, both by name and
  // by a path without the leading kernel/. A built-in module needs no loading, so the load list
  // stays empty.
  ASSERT_OK(testing::apply_stage(KernelModulesModule(), config_for(t, {"ext4", "fs/ext4/ext4.ko"}), archive));
  const std::map<std::string, std::string> want = {
      {"etc/initramfs/modules.load", ""},
      {"lib/modules/6.1.0/modules.builtin", "kernel/fs/ext4/ext4.ko\n"},
      {"lib/modules/6.1.0/modules.builtin.modinfo", std::string("ext4.license=GPL\0", 17)},
  };
  EXPECT_EQ(files_of(archive), want);
}

TEST(KernelModulesModule, CompressedAndPlainModulesSideBySide) {
  TempTree t;
  const std::string ext4 = "\x7f" "ELF ext4 \0\x01\xff", crc16 = "\x7f" "ELF crc16", ahci = "\x7f" "ELF ahci";
  // The literals are split after \x7f because a hex escape takes as many hex digits as follow, and
  // the E of ELF is one.
  const std::string mbcache = "\x7f" "ELF mbcache", jbd2 = "\x7f" "ELF jbd2";
  // Three dependencies, each stored another way, meet in one request for ext4. unused.ko has an
  // index line but no file on disk, so the stage must not try to read modules nobody asked for.
  t.write("lib/modules/6.1.0/modules.dep",
          "kernel/fs/ext4/ext4.ko.zst: kernel/lib/crc16.ko kernel/fs/mbcache.ko.xz kernel/fs/jbd2/jbd2.ko.gz\n"
          "kernel/lib/crc16.ko:\n"
          "kernel/fs/mbcache.ko.xz:\n"
          "kernel/fs/jbd2/jbd2.ko.gz:\n"
          "kernel/drivers/ata/ahci.ko:\n"
          "kernel/unused.ko:\n");
  t.write("lib/modules/6.1.0/kernel/fs/ext4/ext4.ko.zst", zstd_frame(ext4));
  t.write("lib/modules/6.1.0/kernel/lib/crc16.ko", crc16);
  t.write("lib/modules/6.1.0/kernel/drivers/ata/ahci.ko", ahci);
  // Compressed as Debian's kernel packages compress them.
  t.write("lib/modules/6.1.0/kernel/fs/mbcache.ko", mbcache);
  t.write("lib/modules/6.1.0/kernel/fs/jbd2/jbd2.ko", jbd2);
  // xz and gzip replace their input, so mbcache.ko becomes mbcache.ko.xz and jbd2.ko becomes
  // jbd2.ko.gz, the names modules.dep uses. Both tools must be installed where the tests run.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"xz", "--check=crc32", "--lzma2=dict=1MiB", t.path("lib/modules/6.1.0/kernel/fs/mbcache.ko")},
        std::vector<std::string>{"gzip", "-n", "-9", t.path("lib/modules/6.1.0/kernel/fs/jbd2/jbd2.ko")}}) {
    const auto r = testing::run_command(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  write_metadata(t);
  ArchiveBuilder archive(0);
  ASSERT_OK(testing::apply_stage(KernelModulesModule(), config_for(t, {"ahci", "ext4"}), archive));
  // ahci comes first as the first request, then ext4's dependencies in the order of its index
  // line, then ext4 itself. The compression suffixes are gone both from the list and from the
  // archive paths, and the contents are the unpacked bytes.
  const std::map<std::string, std::string> want = {
      // Named with -m: loaded at boot whatever the hardware, with what they need.
      {"etc/initramfs/modules.always", "ahci\next4\n"},
      {"etc/initramfs/modules.load",
       "/lib/modules/6.1.0/kernel/drivers/ata/ahci.ko\n"
       "/lib/modules/6.1.0/kernel/lib/crc16.ko\n"
       "/lib/modules/6.1.0/kernel/fs/mbcache.ko\n"
       "/lib/modules/6.1.0/kernel/fs/jbd2/jbd2.ko\n"
       "/lib/modules/6.1.0/kernel/fs/ext4/ext4.ko\n"},
      {"lib/modules/6.1.0/kernel/drivers/ata/ahci.ko", ahci},
      {"lib/modules/6.1.0/kernel/fs/ext4/ext4.ko", ext4},
      {"lib/modules/6.1.0/kernel/fs/jbd2/jbd2.ko", jbd2},
      {"lib/modules/6.1.0/kernel/fs/mbcache.ko", mbcache},
      {"lib/modules/6.1.0/kernel/lib/crc16.ko", crc16},
      {"lib/modules/6.1.0/modules.builtin", "kernel/fs/ext4/ext4.ko\n"},
      {"lib/modules/6.1.0/modules.builtin.modinfo", std::string("ext4.license=GPL\0", 17)},
      {"lib/modules/6.1.0/modules.order", "kernel/drivers/ata/ahci.ko\n"},
  };
  EXPECT_EQ(files_of(archive), want);
}

TEST(KernelModulesModule, LoadListFollowsTheInstallOrder) {
  TempTree t;
  // For the requests a and d, a needs b and b needs c, which gives c, b, a; d then adds only
  // itself, because c is already listed.
  t.write("lib/modules/6.1.0/modules.dep",
          "kernel/a.ko: kernel/b.ko kernel/c.ko\n"
          "kernel/b.ko: kernel/c.ko\n"
          "kernel/c.ko:\n"
          "kernel/d.ko: kernel/c.ko\n"
          // Two paths that differ by ".zst" land on one archive path: the later one wins.
          "kernel/y.ko: kernel/x.ko kernel/x.ko.zst\n"
          "kernel/x.ko:\n"
          "kernel/x.ko.zst:\n");
  // Each plain module holds its own letter, so x.ko holds "x" and can be told from the unpacked
  // x.ko.zst.
  for (const char* m : {"a", "b", "c", "d", "y", "x"}) t.write("lib/modules/6.1.0/kernel/" + std::string(m) + ".ko", m);
  t.write("lib/modules/6.1.0/kernel/x.ko.zst", zstd_frame("x from zst"));
  // In the second case the index has two entries for x, so the load list names x.ko twice, while
  // the archive can hold that path only once.
  const struct {
    std::vector<std::string> requests;
    std::string load;
  } cases[] = {
      {{"a", "d"},
       "/lib/modules/6.1.0/kernel/c.ko\n/lib/modules/6.1.0/kernel/b.ko\n"
       "/lib/modules/6.1.0/kernel/a.ko\n/lib/modules/6.1.0/kernel/d.ko\n"},
      {{"kernel/y.ko"},
       "/lib/modules/6.1.0/kernel/x.ko\n/lib/modules/6.1.0/kernel/x.ko\n/lib/modules/6.1.0/kernel/y.ko\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load);
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(KernelModulesModule(), config_for(t, c.requests), archive));
    const auto files = files_of(archive);
    EXPECT_EQ(files.at("etc/initramfs/modules.load"), c.load);
    // Only the y case brings x.ko. Its bytes must come from the compressed file, the later of the
    // two dependencies on y's line.
    if (files.contains("lib/modules/6.1.0/kernel/x.ko")) {
      EXPECT_EQ(files.at("lib/modules/6.1.0/kernel/x.ko"), "x from zst");
    }
  }
}

TEST(KernelModulesModule, Errors) {
  // Each line but the last has a file that is absent or broken, or leads to one, apart from ok.ko
  // and later.ko. The order on mid's line matters: ok.ko is read first, packed.ko.xz then fails,
  // and later.ko and mid.ko must not be reached.
  const std::string dep =
      "kernel/ok.ko:\n"
      "kernel/gone.ko: kernel/ok.ko\n"
      "kernel/gone.ko.zst: kernel/ok.ko\n"
      "kernel/gone.ko.xz: kernel/ok.ko\n"
      "kernel/cut.ko.zst: kernel/ok.ko\n"
      "kernel/plain.ko.zst: kernel/ok.ko\n"
      "kernel/mid.ko: kernel/ok.ko kernel/packed.ko.xz kernel/later.ko\n"
      "kernel/packed.ko.xz:\n"
      "kernel/later.ko:\n"
      "kernel/old.ko.gz:\n"
      "kernel/lost.ko: kernel/nowhere.ko\n";
  // The three gone entries differ only in suffix, so those cases ask by path to choose one; the
  // rest ask by name. lost is in the index but its dependency is not, whereas nosuch is itself
  // unknown, and the two give different messages.
  const struct {
    std::vector<std::string> requests;
    std::string_view error;
  } cases[] = {
      {{"kernel/gone.ko"}, "failed to read module /lib/modules/6.1.0/kernel/gone.ko: No such file or directory (os error 2)"},
      {{"kernel/gone.ko.zst"},
       "failed to open compressed module /lib/modules/6.1.0/kernel/gone.ko.zst: No such file or directory (os error 2)"},
      {{"cut"},
       "failed to decompress zstd module /lib/modules/6.1.0/kernel/cut.ko.zst: truncated input: the last frame is "
       "incomplete"},
      {{"plain"}, "failed to decompress zstd module /lib/modules/6.1.0/kernel/plain.ko.zst: Unknown frame descriptor"},
      {{"mid"}, "failed to decompress xz module /lib/modules/6.1.0/kernel/packed.ko.xz: file format not recognized"},
      {{"old"},
       "failed to decompress gzip module /lib/modules/6.1.0/kernel/old.ko.gz: truncated input: the last member is "
       "incomplete"},
      {{"kernel/gone.ko.xz"},
       "failed to open compressed module /lib/modules/6.1.0/kernel/gone.ko.xz: No such file or directory (os error 2)"},
      {{"ok", "lost"}, "module 'kernel/nowhere.ko' missing from modules.dep index"},
      {{"ok", "nosuch"}, "module 'nosuch' not found in /lib/modules/6.1.0/modules.dep"},
  };
  TempTree t;
  t.write("lib/modules/6.1.0/modules.dep", dep);
  for (const char* m : {"ok", "mid", "later"}) t.write("lib/modules/6.1.0/kernel/" + std::string(m) + ".ko", m);
  t.write("lib/modules/6.1.0/kernel/packed.ko.xz", "\x7f" "ELF not compressed");
  // These ten bytes are a complete gzip header with no data after it, so the format is recognised
  // and the input then ends too early.
  t.write("lib/modules/6.1.0/kernel/old.ko.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\3", 10));
  // Keeps the first 12 bytes of a valid frame: enough to be known as zstd, too few to finish it.
  // plain.ko.zst below fails sooner, because it does not start like a frame at all.
  t.write("lib/modules/6.1.0/kernel/cut.ko.zst", zstd_frame("a module cut short").substr(0, 12));
  t.write("lib/modules/6.1.0/kernel/plain.ko.zst", "\x7f" "ELF not compressed");
  write_metadata(t);
  // The cases share one tree but each has a new archive, so whatever one failed run added cannot
  // show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error));
    ArchiveBuilder archive(0);
    // A failed stage may leave ok.ko behind, since a dependency is added before the module that
    // needs it. Any other file in the archive fails the check.
    EXPECT_EQ(error_chain(testing::apply_stage(KernelModulesModule(), config_for(t, c.requests), archive)), c.error);
    // Nothing of a module that failed, and no load list, is ever added.
    for (const auto& [path, data] : files_of(archive)) EXPECT_EQ(path, "lib/modules/6.1.0/kernel/ok.ko");
  }
}

TEST(KernelModulesModule, IndexErrorsEndTheStage) {
  TempTree t;
  // The module directory exists but has no modules.dep. The index is opened before anything is
  // added, so the archive must still be empty after the error.
  t.mkdir("lib/modules/6.1.0");
  ArchiveBuilder archive(0);
  EXPECT_EQ(error_chain(testing::apply_stage(KernelModulesModule(), config_for(t, {"ext4"}), archive)),
            "failed to open /lib/modules/6.1.0/modules.dep: No such file or directory (os error 2)");
  EXPECT_TRUE(archive.entries().empty());
}

}  // namespace
}  // namespace tovrel
