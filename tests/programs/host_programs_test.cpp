/*
 * Runs add_host_programs, add_host_files and the programs stage over small host trees made for the
 * purpose, and compares what lands in an ArchiveBuilder, or the error chain, with spelled-out
 * expectations. The program tests share one tree of compiled ELF files, built once and only read
 * afterwards, so they can run in any order. The host file tests each make a tree of their own.
 * HostRoot points the code at such a tree, so absolute paths like /bin/sh mean files inside it,
 * and each case starts from a fresh archive.
 */
#include "programs/host_programs.h"
#include "stages/programs_stage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "support/archive_listing.h"
#include "support/elf_fixtures.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::ElfCompiler;
using testing::TempTree;

// Written into the programs as their interpreter. The tests look it up inside the tree, where
// lib64 is a link, and it lands in the image under this same path.
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// A merged-/usr host as Debian 12 lays it out (/bin, /lib and /lib64 link into /usr), with
// programs and libraries compiled for it: one reached through $ORIGIN, one only through an
// ld.so.conf include, a 32-bit libc that a conf directory puts first, and a few broken programs.
class HostProgramsTest : public ::testing::Test {
 protected:
  // The order of the steps matters: a library has to be compiled before anything that links
  // against it through cc.made.
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    const TempTree& t = *tree_;
    ElfCompiler cc;
    t.symlink("bin", "usr/bin");
    t.symlink("lib", "usr/lib");
    t.symlink("lib64", "usr/lib64");
    t.write("usr/lib64/ld-linux-x86-64.so.2", cc.shared_object("ld-linux-x86-64.so.2"), 0755);
    t.write("usr/lib/x86_64-linux-gnu/libc.so.6", cc.shared_object("libc.so.6"), 0755);
    // No program here names this library, yet the listings below expect it wherever libc.so.6
    // goes.
    t.write("usr/lib/x86_64-linux-gnu/libgcc_s.so.1", cc.shared_object("libgcc_s.so.1", {cc.made("libc.so.6")}));
    t.write("usr/lib/x86_64-linux-gnu/libunused.so.1", cc.shared_object("libunused.so.1"));
    // A bare 32-bit header under the name of libc. The search meets it before the real one and has
    // to pass over it instead of stopping or failing.
    t.write("lib32/libc.so.6", testing::elf32_i386_header());
    t.write("opt/conf/lib/libconf.so.2", cc.shared_object("libconf.so.2", {cc.made("libc.so.6")}));
    t.write("etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
    // Sorts before b-conf.conf, which puts /lib32 ahead of the other directories in the search.
    t.write("etc/ld.so.conf.d/a-biarch.conf", "# 32-bit libraries\n/lib32\n");
    // The trailing slash is deliberate input: the search list in the error messages shows this
    // directory without it.
    t.write("etc/ld.so.conf.d/b-conf.conf", "/opt/conf/lib/\n");
    // Does not match *.conf, so /nowhere must not turn up among the searched directories.
    t.write("etc/ld.so.conf.d/not-included", "/nowhere\n");
    // Not a real cache. The file is only copied, so any recognisable bytes will do.
    t.write("etc/ld.so.cache", "the host's cache");

    t.write("opt/app/lib/libtest.so.1.0", cc.shared_object("libtest.so.1", {cc.made("libc.so.6")}));
    // Programs ask for the SONAME libtest.so.1, which is only a link here, so the image needs both
    // the link and the file behind it.
    t.symlink("opt/app/lib/libtest.so.1", "libtest.so.1.0");
    // From /opt/app/bin the run path $ORIGIN/../lib comes to /opt/app/lib. libconf.so.2 is not
    // there and has to be found through the configuration.
    t.write("opt/app/bin/app",
            cc.program(kLoader, {cc.made("libtest.so.1"), cc.made("libconf.so.2"), cc.made("libc.so.6")},
                       {"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib"}),
            0755);
    t.symlink("usr/bin/app-link", "/opt/app/bin/app");
    t.write("usr/bin/dash", cc.program(kLoader, {cc.made("libc.so.6")}), 0755);
    t.symlink("usr/bin/sh", "dash");
    // A program needing nothing but its loader.
    t.write("usr/bin/alone", cc.program(kLoader, {}), 0700);

    // Compiled so that the linker accepts the program below, but never written to the tree, so the
    // host lacks it.
    cc.shared_object("libmissing.so.1");
    t.write("usr/bin/broken", cc.program(kLoader, {cc.made("libmissing.so.1")}), 0755);
    // Also left out of the tree, but needed one level down: deep needs libouter, which is present,
    // and libouter needs this.
    cc.shared_object("libdeep.so.1");
    t.write("opt/conf/lib/libouter.so.1", cc.shared_object("libouter.so.1", {cc.made("libdeep.so.1")}));
    t.write("usr/bin/deep", cc.program(kLoader, {cc.made("libouter.so.1")}), 0755);
    t.write("usr/bin/old", testing::elf32_i386_header(), 0755);
    t.write("usr/bin/script", "#!/bin/sh\necho hello\n", 0755);
    t.write("usr/lib/ld-fake.so", "not a loader\n", 0755);
    // A sound program whose loader exists on the host but is not an ELF file.
    t.write("usr/bin/odd", cc.program("/lib/ld-fake.so", {}), 0755);
    // A link to itself, which can never be resolved.
    t.symlink("usr/bin/loop", "loop");
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  // Owned by the suite: set before its first test and deleted after its last.
  static TempTree* tree_;
};
TempTree* HostProgramsTest::tree_ = nullptr;

// The whole listing is compared, so an entry too many fails a case just as a missing one does.
TEST_F(HostProgramsTest, TheImageHoldsExactlyEachProgramsClosure) {
  using Listing = std::map<std::string, std::string>;
  // What each program linked to libc brings along. The paths are the ones the loader uses, /lib
  // and /lib64, though the host keeps the files under /usr: its directory links are not carried
  // over.
  const Listing libc = {{"lib64/ld-linux-x86-64.so.2", "file 0755"},
                        {"lib/x86_64-linux-gnu/libc.so.6", "file 0755"},
                        {"lib/x86_64-linux-gnu/libgcc_s.so.1", "file 0644"}};
  auto with_libc = [&](Listing more) {
    more.insert(libc.begin(), libc.end());
    return more;
  };
  const struct {
    std::vector<std::filesystem::path> programs;
    Listing expected;
  } cases[] = {
      // Named through /bin -> usr/bin and sh -> dash: the link stays, the directory is real.
      {{"/bin/sh"}, with_libc({{"bin/sh", "-> dash"}, {"bin/dash", "file 0755"}})},
      // $ORIGIN/../lib, a versioned link, a library only ld.so.conf reaches (with the cache the
      // loader finds it by), the 32-bit libc in /lib32 passed over.
      {{"/opt/app/bin/app"},
       with_libc({{"opt/app/bin/app", "file 0755"},
                  {"opt/app/lib/libtest.so.1", "-> libtest.so.1.0"},
                  {"opt/app/lib/libtest.so.1.0", "file 0644"},
                  {"opt/conf/lib/libconf.so.2", "file 0644"},
                  {"etc/ld.so.cache", "file 0644"}})},
      // $ORIGIN is where the program's file lies, not where its link does.
      {{"/usr/bin/app-link"},
       with_libc({{"usr/bin/app-link", "-> /opt/app/bin/app"},
                  {"opt/app/bin/app", "file 0755"},
                  {"opt/app/lib/libtest.so.1", "-> libtest.so.1.0"},
                  {"opt/app/lib/libtest.so.1.0", "file 0644"},
                  {"opt/conf/lib/libconf.so.2", "file 0644"},
                  {"etc/ld.so.cache", "file 0644"}})},
      // Without libc, no libgcc_s.
      {{"/usr/bin/alone"}, {{"usr/bin/alone", "file 0700"}, {"lib64/ld-linux-x86-64.so.2", "file 0755"}}},
      // Two programs share what they both need.
      {{"/usr/bin/alone", "/bin/sh"},
       with_libc({{"usr/bin/alone", "file 0700"}, {"bin/sh", "-> dash"}, {"bin/dash", "file 0755"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programs.front().string());
    ArchiveBuilder archive(0);
    ASSERT_OK(add_host_programs(c.programs, HostRoot(tree_->root()), archive));
    EXPECT_EQ(testing::entry_listing(archive), c.expected);
  }
}

// The host wins: what a userland brought at the paths of the host's loader and libraries, its own
// links followed, gives way to the host's files, and so does every other library of its in the
// loader's default directories that the host has too (libunused.so.1 here), wherever the loader
// would find it first; a library the host lacks stays, and so does the userland's program. No
// host program, nothing changes.
TEST_F(HostProgramsTest, TheHostsLibrariesReplaceTheUserlands) {
  using Listing = std::map<std::string, std::string>;
  ElfCompiler cc;
  // Built unlike the host's, so that their bytes tell them apart.
  const std::vector<std::string> other = {"-Wl,--defsym=userland_build=0"};
  // Braced initializers are evaluated from left to right, so this compiler has made its libc.so.6
  // by the time toybox links against it.
  const std::map<std::string, std::string> userland_elf = {
      {"ld", cc.shared_object("ld-linux-x86-64.so.2", {}, other)},
      {"libc", cc.shared_object("libc.so.6", {}, other)},
      {"libunused", cc.shared_object("libunused.so.1", {}, other)},
      {"libown", cc.shared_object("libown.so.1", {}, other)},
      {"toybox", cc.program(kLoader, {cc.made("libc.so.6")}, other)},
  };
  const struct {
    std::string_view name;
    std::vector<std::filesystem::path> programs;
    Listing userland;  // path -> "-> target", or which of userland_elf
    Listing expected;  // a file as "host MODE" or "userland MODE"
  } cases[] = {
      {"files at the host's paths",
       {"/bin/sh"},
       {{"lib64/ld-linux-x86-64.so.2", "ld"}, {"lib/x86_64-linux-gnu/libc.so.6", "libc"}, {"bin/toybox", "toybox"}},
       {{"lib64/ld-linux-x86-64.so.2", "host 0755"},
        {"lib/x86_64-linux-gnu/libc.so.6", "host 0755"},
        {"lib/x86_64-linux-gnu/libgcc_s.so.1", "host 0644"},
        {"bin/sh", "-> dash"},
        {"bin/dash", "host 0755"},
        {"bin/toybox", "userland 0755"}}},
      {"through the userland's directory links",
       {"/bin/sh"},
       {{"bin", "-> usr/bin"},
        {"lib", "-> usr/lib"},
        {"lib64", "-> usr/lib64"},
        {"usr/lib64/ld-linux-x86-64.so.2", "ld"},
        {"usr/lib/x86_64-linux-gnu/libc.so.6", "libc"}},
       {{"bin", "-> usr/bin"},
        {"lib", "-> usr/lib"},
        {"lib64", "-> usr/lib64"},
        {"usr/lib64/ld-linux-x86-64.so.2", "host 0755"},
        {"usr/lib/x86_64-linux-gnu/libc.so.6", "host 0755"},
        {"usr/lib/x86_64-linux-gnu/libgcc_s.so.1", "host 0644"},
        {"usr/bin/sh", "-> dash"},
        {"usr/bin/dash", "host 0755"}}},
      {"the userland's other libraries, and a copy another default directory holds",
       {"/usr/bin/alone"},
       {{"lib/x86_64-linux-gnu/libunused.so.1", "libunused"},
        {"lib/x86_64-linux-gnu/libown.so.1", "libown"},
        {"usr/lib/x86_64-linux-gnu/libc.so.6", "libc"}},
       {{"usr/bin/alone", "host 0700"},
        {"lib64/ld-linux-x86-64.so.2", "host 0755"},
        {"lib/x86_64-linux-gnu/libunused.so.1", "host 0644"},
        {"lib/x86_64-linux-gnu/libown.so.1", "userland 0755"},
        {"lib/x86_64-linux-gnu/libc.so.6", "host 0755"},
        {"usr/lib/x86_64-linux-gnu/libc.so.6", "host 0755"}}},
      {"no host program",
       {},
       {{"lib64/ld-linux-x86-64.so.2", "ld"}, {"lib/x86_64-linux-gnu/libc.so.6", "libc"}},
       {{"lib64/ld-linux-x86-64.so.2", "userland 0755"}, {"lib/x86_64-linux-gnu/libc.so.6", "userland 0755"}}},
  };
  // The contents of every regular file on the host, used below to tell whose a file in the image
  // is. symlink_status does not follow links; following usr/bin/loop would throw.
  std::set<std::string> host_bytes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_->root())) {
    if (entry.symlink_status().type() == std::filesystem::file_type::regular) {
      host_bytes.insert(testing::read_file(entry.path()));
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder archive(0);
    // The userland goes in first, since the test is about what the host's files then replace. A
    // case naming an unknown file makes at() throw.
    testing::add_listed_entries(archive, c.userland, [&](const std::string& what) { return userland_elf.at(what); });
    ASSERT_OK(add_host_programs(c.programs, HostRoot(tree_->root()), archive));
    Listing listing;
    // Built by hand because each file's origin has to show as well as its mode. Directories match
    // neither test and stay out of the listing.
    for (const auto& [path, entry] : archive.entries()) {
      if (const auto* link = std::get_if<Symlink>(&entry)) listing[path] = "-> " + link->target;
      if (const auto* file = std::get_if<File>(&entry)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", file->mode);
        // "host" means that the bytes equal some file of the host, not necessarily the one of the
        // same path. FilesAreTheHostsBytes compares path by path.
        listing[path] = std::string(host_bytes.contains(file->data) ? "host " : "userland ") + mode;
      }
    }
    EXPECT_EQ(listing, c.expected);
  }
}

// The init's rescue shell: an image whose userland has no /bin/sh gets the host's with its
// closure; one whose userland has one, directly or through its own /bin link, keeps it alone.
TEST_F(HostProgramsTest, TheStageBringsTheHostsShellWhenTheUserlandHasNone) {
  using Listing = std::map<std::string, std::string>;
  // In "its own shell" the link's target toybox is not in the image at all: an entry at bin/sh is
  // enough to keep the host's shell out.
  const struct {
    std::string_view name;
    Listing userland;
    Listing expected;
  } cases[] = {
      {"no shell",
       {{"bin/true", "file 0755"}},
       {{"bin/true", "file 0755"},
        {"bin/sh", "-> dash"},
        {"bin/dash", "file 0755"},
        {"lib64/ld-linux-x86-64.so.2", "file 0755"},
        {"lib/x86_64-linux-gnu/libc.so.6", "file 0755"},
        {"lib/x86_64-linux-gnu/libgcc_s.so.1", "file 0644"}}},
      {"its own shell", {{"bin/sh", "-> toybox"}}, {{"bin/sh", "-> toybox"}}},
      {"its shell behind its /bin link",
       {{"bin", "-> usr/bin"}, {"usr/bin/sh", "file 0755"}},
       {{"bin", "-> usr/bin"}, {"usr/bin/sh", "file 0755"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan's userland, placed in the image as the backend-tools stage places it.
    HostPlan plan;
    plan.userland = ArchiveBuilder(0);
    // The contents are arbitrary, as the comparison below shows only paths, modes and link
    // targets.
    testing::add_listed_entries(*plan.userland, c.userland, [](const std::string&) { return std::string("userland"); });
    // A copy, so the stage adds to the image while the plan keeps the userland as it was.
    ArchiveBuilder archive = *plan.userland;
    BuildConfig config;
    config.host = HostRoot(tree_->root());
    std::ostringstream diagnostics;
    // The test asks for no program, so a shell that appears in the image is the stage's own doing.
    ASSERT_OK(ProgramsModule().apply(BuildContext{config, plan, diagnostics}, archive));
    EXPECT_EQ(testing::entry_listing(archive), c.expected);
  }
}

TEST_F(HostProgramsTest, FilesAreTheHostsBytes) {
  ArchiveBuilder archive(0);
  ASSERT_OK(add_host_programs({"/opt/app/bin/app"}, HostRoot(tree_->root()), archive));
  // Image path, then host path. They differ for libc.so.6, which the image holds under lib and the
  // host under usr/lib.
  for (const auto& [image, host] : {std::pair<std::string, std::string>{"opt/app/bin/app", "opt/app/bin/app"},
                                    {"lib/x86_64-linux-gnu/libc.so.6", "usr/lib/x86_64-linux-gnu/libc.so.6"},
                                    {"etc/ld.so.cache", "etc/ld.so.cache"}}) {
    SCOPED_TRACE(image);
    // at() throws if the entry is missing, and get_if gives null if it is a link or a directory,
    // which the next line catches.
    const auto* file = std::get_if<File>(&archive.entries().at(image));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->data, testing::read_file(tree_->path(host)));
  }
}

TEST_F(HostProgramsTest, ErrorsNameWhatIsWrong) {
  // The search order: first the directories from ld.so.conf, its includes taken in name order,
  // then the loader's default ones. The messages quote the whole list, so a change to either part
  // shows up here.
  const std::string searched =
      "/lib32 /opt/conf/lib /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64 /lib /usr/lib";
  // Messages are compared whole and read from the outermost context to the cause. For
  // /usr/bin/deep that means the program first, then the library libouter.so.1 that wanted the
  // missing one.
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {"/usr/bin/nope", "cannot add program /usr/bin/nope: /usr/bin/nope not found: No such file or directory (os error 2)"},
      {"/usr/bin", "cannot add program /usr/bin: /usr/bin is not a regular file"},
      {"/usr/bin/loop", "cannot add program /usr/bin/loop: too many levels of symbolic links from /usr/bin/loop"},
      {"usr/bin/dash", "program usr/bin/dash is not an absolute path"},
      {"/usr/bin/broken", "library libmissing.so.1 needed by program /usr/bin/broken not found as a 64-bit x86-64 ELF file in " +
                              searched},
      {"/usr/bin/deep", "needed by program /usr/bin/deep: library libdeep.so.1 needed by library /opt/conf/lib/libouter.so.1 "
                        "not found as a 64-bit x86-64 ELF file in " + searched},
      {"/usr/bin/old", "program /usr/bin/old is a 32-bit ELF file for i386, not for this image's 64-bit x86-64"},
      {"/usr/bin/script", "program /usr/bin/script is not a usable ELF file: not an ELF file of this machine's byte order"},
      {"/usr/bin/odd", "cannot add the loader of program /usr/bin/odd: library /lib/ld-fake.so is not a usable ELF file: "
                       "not an ELF file of this machine's byte order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ArchiveBuilder archive(0);
    EXPECT_EQ(error_chain(add_host_programs({c.program}, HostRoot(tree_->root()), archive)), c.message);
  }
}

TEST(HostFiles, CopiedAsTheyAreWithLinksKept) {
  TempTree t;
  t.write("etc/app.conf", "setting\n", 0600);
  t.symlink("etc/app-link.conf", "app.conf");
  t.write("etc/app.d/one", "1\n");
  t.write("etc/app.d/sub/two", "2\n", 0755);
  // The target does not exist in this tree, so following the link instead of keeping it would fail
  // the copy.
  t.symlink("etc/app.d/to-outside", "/etc/elsewhere");
  // Unlike the link inside the directory, this one is named by the caller, so both it and the
  // directory it leads to are expected.
  t.symlink("etc/tree-link", "app.d");
  const struct {
    std::string file;
    std::map<std::string, std::string> expected;  // path -> "file <data>", "-> target" or "dir"
  } cases[] = {
      {"/etc/app.conf", {{"etc/app.conf", "file setting\n"}}},
      {"/etc/app-link.conf", {{"etc/app-link.conf", "-> app.conf"}, {"etc/app.conf", "file setting\n"}}},
      // A directory comes whole; a link inside it is kept and not followed.
      {"/etc/tree-link",
       {{"etc/tree-link", "-> app.d"},
        {"etc/app.d", "dir"},
        {"etc/app.d/one", "file 1\n"},
        {"etc/app.d/sub", "dir"},
        {"etc/app.d/sub/two", "file 2\n"},
        {"etc/app.d/to-outside", "-> /etc/elsewhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ArchiveBuilder archive(0);
    ASSERT_OK(add_host_files({c.file}, HostRoot(t.root()), archive));
    std::map<std::string, std::string> got;
    for (const auto& [path, entry] : archive.entries()) {
      // The parent directory of every case, left out so that the expected maps hold only what was
      // asked for.
      if (path == "etc") continue;
      if (const auto* f = std::get_if<File>(&entry)) got[path] = "file " + f->data;
      if (const auto* l = std::get_if<Symlink>(&entry)) got[path] = "-> " + l->target;
      if (std::holds_alternative<Directory>(entry)) got[path] = "dir";
    }
    EXPECT_EQ(got, c.expected);
  }
  ArchiveBuilder archive(0);
  // The listings above leave modes out, so they are checked here: 0755 as given for sub/two, and
  // 0644 for a file written without a mode.
  ASSERT_OK(add_host_files({"/etc/app.d"}, HostRoot(t.root()), archive));
  EXPECT_EQ(std::get<File>(archive.entries().at("etc/app.d/sub/two")).mode, 0755u);
  EXPECT_EQ(std::get<File>(archive.entries().at("etc/app.d/one")).mode, 0644u);
}

TEST(HostFiles, ErrorsNameThePath) {
  TempTree t;
  // Opening a FIFO for reading blocks until a writer comes, so the kind of file has to be known
  // before it is read.
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0644), 0);
  // An ordinary neighbour of the FIFO: one entry that cannot be copied fails the whole directory.
  t.write("dir/fine", "x");
  ASSERT_EQ(::mkfifo(t.path("dir/fifo").c_str(), 0644), 0);
  // The message for this link names both ends: /dangling as the file asked for and /gone as what
  // was not found.
  t.symlink("dangling", "gone");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"/missing", "cannot add file /missing: /missing not found: No such file or directory (os error 2)"},
      {"/dangling", "cannot add file /dangling: /gone not found: No such file or directory (os error 2)"},
      {"/fifo", "cannot add file /fifo: /fifo is neither a regular file, a directory nor a symbolic link"},
      {"/dir", "cannot add directory /dir: /dir/fifo is neither a regular file, a directory nor a symbolic link"},
      {"relative", "file relative is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ArchiveBuilder archive(0);
    EXPECT_EQ(error_chain(add_host_files({c.file}, HostRoot(t.root()), archive)), c.message);
  }
}

}  // namespace
}  // namespace tovrel
