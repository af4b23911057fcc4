/*
 * Checks which directories are searched for shared libraries, and in what order. Two tables pin
 * down how ld.so.conf text is split into entries and which directories are built in for an ELF
 * target. Between them, trees of configuration files are followed through their includes, with a
 * temporary root standing in for the host's /. The lists are compared in order, since the order
 * decides which copy of a library is found.
 */
#include "programs/library_search.h"

#include <elf.h>
#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;
using Entries = std::vector<LdSoConfEntry>;

// The flag of an expected entry is true for an include pattern and false for a directory. Blanks,
// colons and commas all end a word, so "/d e" gives two entries, and one include line can give
// several patterns. Trailing slashes go, except that / itself stays /.
TEST(ParseLdSoConf, Table) {
  const struct {
    std::string text;
    Entries expected;
  } cases[] = {
      {"", {}},
      {"/usr/local/lib\n/opt/x/lib\n", {{false, "/usr/local/lib"}, {false, "/opt/x/lib"}}},
      {"# comment\n  /a # trailing\n\n", {{false, "/a"}}},
      {"/a:/b,/c\t/d e\n", {{false, "/a"}, {false, "/b"}, {false, "/c"}, {false, "/d"}, {false, "e"}}},
      {"/old=libc5\n/trailing///\n/\n", {{false, "/old"}, {false, "/trailing"}, {false, "/"}}},
      {"include /etc/ld.so.conf.d/*.conf\n/x\ninclude a.conf b.conf\n",
       {{true, "/etc/ld.so.conf.d/*.conf"}, {false, "/x"}, {true, "a.conf"}, {true, "b.conf"}}},
      {"hwcap 1 nosegneg\n/y\n", {{false, "/y"}}},
      // Words that merely begin like keywords are directories.
      {"includes\n", {{false, "includes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ld_so_conf(c.text), c.expected);
  }
}

TEST(LdSoConfDirs, IncludesAreReadWhereTheyStandInNameOrderOnce) {
  TempTree t;
  // The relative pattern extra/x?.conf is resolved against /etc, where the including file lies, so
  // it finds etc/extra/x1.conf. /b comes from a.conf first, and its repeat in b.conf adds nothing.
  t.write("etc/ld.so.conf", "/first\ninclude /etc/ld.so.conf.d/*.conf\ninclude extra/x?.conf\n/last\n/first\n");
  t.write("etc/ld.so.conf.d/b.conf", "/b\n");
  t.write("etc/ld.so.conf.d/a.conf", "/a\n/b\n");
  t.write("etc/ld.so.conf.d/c.txt", "/not-a-conf\n");
  t.write("etc/ld.so.conf.d/.hidden.conf", "/hidden\n");
  t.mkdir("etc/ld.so.conf.d/d.conf");  // a directory matching the pattern is not a file to read
  t.write("etc/extra/x1.conf", "/x1\ninclude /etc/ld.so.conf\n");  // a loop ends
  EXPECT_EQ(ld_so_conf_dirs(HostRoot(t.root())),
            (std::vector<std::string>{"/first", "/a", "/b", "/x1", "/last"}));
}

// Files that include their own directory: each read once, where reading every inclusion anew
// would read files^16 of them.
TEST(LdSoConfDirs, FilesIncludingTheirOwnDirectoryAreReadOnce) {
  TempTree t;
  t.write("etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n/last\n");
  // The second include of each file reaches the file itself by another spelling: from
  // etc/ld.so.conf.d, ../ld.so.conf.d/./a.conf is a.conf again.
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    t.write(std::string("etc/ld.so.conf.d/") + name + ".conf",
            std::string("/") + name + "\ninclude /etc/ld.so.conf.d/*.conf\ninclude ../ld.so.conf.d/./" + name +
                ".conf\n");
  }
  EXPECT_EQ(ld_so_conf_dirs(HostRoot(t.root())),
            (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e", "/f", "/last"}));
}

TEST(LdSoConfDirs, NoFileNoDirectories) {
  TempTree t;
  EXPECT_TRUE(ld_so_conf_dirs(HostRoot(t.root())).empty());
}

TEST(DefaultLibraryDirs, Table) {
  const struct {
    ElfTarget target;
    std::vector<std::string> expected;
  } cases[] = {
      {{ELFCLASS64, EM_X86_64},
       {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"}},
      {{ELFCLASS32, EM_386}, {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib", "/usr/lib"}},
      {{ELFCLASS32, EM_SPARC}, {"/lib", "/usr/lib"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.machine);
    EXPECT_EQ(default_library_dirs(c.target), c.expected);
  }
}

}  // namespace
}  // namespace tovrel
