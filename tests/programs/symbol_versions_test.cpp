/*
 * Checks that a symbol version needed by a program or library in the image is provided by the
 * library the loader would pick there. ELF objects are built first, their bytes are put into an
 * archive under chosen paths, and check_symbol_versions runs over that archive. A passing image
 * gives success; a failing one gives an error chain naming the needing file, the version and the
 * library found, compared in full. The second argument carries the ld.so.conf directories, which
 * count only with a cache file in the image.
 */
#include "programs/symbol_versions.h"

#include <gtest/gtest.h>

#include <map>

#include "support/archive_listing.h"
#include "support/elf_fixtures.h"
#include "support/result.h"

namespace tovrel {
namespace {

using testing::ElfCompiler;
using testing::version_symbol;

// Each case is an image of made files: a program or library needing versions of libv.so.1 (V_1
// and V_2) or of its loader, and the libraries the loader would find for it.
TEST(SymbolVersions, EachNeedIsCheckedAgainstTheLibraryTheLoaderFinds) {
  // The build order matters. Objects of one name are made more than once, with the bytes of each
  // kept in a string, and cc.made names the one a later link uses. libv2 comes last of the three
  // libv.so.1 so that needs_v2 can be linked against a library that has V_2.
  ElfCompiler cc;
  const std::string loader = cc.versioned_object("ld-t.so.1", {"L_1"});
  const std::string libv1 = cc.versioned_object("libv.so.1", {"V_1"});
  const std::string unversioned = cc.shared_object("libv.so.1");
  const std::string libv2 = cc.versioned_object("libv.so.1", {"V_1", "V_2"});
  const std::string needs_v2 = cc.program_calling("/opt/ld/ld-t.so.1", {cc.made("libv.so.1")}, {version_symbol("V_2")});
  const std::string weak_v2 = testing::with_weak_version_need(needs_v2, "V_2");
  // --enable-new-dtags has the linker write the path as DT_RUNPATH instead of DT_RPATH. For a
  // program at opt/app/bin/prog, $ORIGIN/../lib is opt/app/lib.
  const std::string runpath_v2 = cc.program_calling("/opt/ld/ld-t.so.1", {cc.made("libv.so.1")}, {version_symbol("V_2")},
                                                    {"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib"});
  // -u makes the library need V_2's function without calling it.
  const std::string libw =
      cc.versioned_object("libw.so.1", {"W_1"}, {cc.made("libv.so.1"), "-Wl,-u," + version_symbol("V_2")});
  // Makes the loader again with L_2, so that needs_l2 can be linked; `loader` still holds the
  // bytes of the first build, which has L_1 alone. The cases put that older one in the image.
  cc.versioned_object("ld-t.so.1", {"L_1", "L_2"});
  const std::string needs_l2 = cc.program_calling("/opt/ld/ld-t.so.1", {cc.made("ld-t.so.1")}, {version_symbol("L_2")});
  const std::string needs_l1 = cc.program_calling("/opt/ld/ld-t.so.1", {cc.made("ld-t.so.1")}, {version_symbol("L_1")});

  const std::string kLib = "lib/x86_64-linux-gnu/";
  const std::string kUsrLib = "usr/lib/x86_64-linux-gnu/";
  const std::string lacks_v2 = "libv.so.1, which the image's " + kLib + "libv.so.1 does not provide";
  const struct {
    std::string_view name;
    std::map<std::string, std::string> files;  // "-> target" makes a link
    std::string error;                         // empty: the image passes
  } cases[] = {
      {"the library provides it", {{"bin/prog", needs_v2}, {kLib + "libv.so.1", libv2}}, ""},
      {"an older library lacks it",
       {{"bin/prog", needs_v2}, {kLib + "libv.so.1", libv1}},
       "bin/prog needs V_2 from " + lacks_v2},
      {"a weak need", {{"bin/prog", weak_v2}, {kLib + "libv.so.1", libv1}}, ""},
      {"an unversioned library, which the loader takes as it is",
       {{"bin/prog", needs_v2}, {kLib + "libv.so.1", unversioned}},
       ""},
      {"no such library in the image", {{"bin/prog", needs_v2}}, ""},
      {"the default directory searched first wins",
       {{"bin/prog", needs_v2}, {kLib + "libv.so.1", libv1}, {kUsrLib + "libv.so.1", libv2}},
       "bin/prog needs V_2 from " + lacks_v2},
      {"the file behind the image's links",
       {{"bin/prog", needs_v2},
        {"lib", "-> usr/lib"},
        {kUsrLib + "libv.so.1.0", libv1},
        {kUsrLib + "libv.so.1", "-> libv.so.1.0"}},
       "bin/prog needs V_2 from libv.so.1, which the image's " + kUsrLib + "libv.so.1.0 does not provide"},
      {"$ORIGIN in the program's RUNPATH comes first",
       {{"opt/app/bin/prog", runpath_v2}, {"opt/app/lib/libv.so.1", libv2}, {kLib + "libv.so.1", libv1}},
       ""},
      {"a library's need",
       {{kLib + "libw.so.1", libw}, {kLib + "libv.so.1", libv1}},
       kLib + "libw.so.1 needs V_2 from " + lacks_v2},
      {"the program's loader, found by its name", {{"bin/prog", needs_l1}, {"opt/ld/ld-t.so.1", loader}}, ""},
      {"the program's loader lacks it",
       {{"bin/prog", needs_l2}, {"opt/ld/ld-t.so.1", loader}},
       "bin/prog needs L_2 from ld-t.so.1, which the image's opt/ld/ld-t.so.1 does not provide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder archive(0);
    testing::add_listed_entries(archive, c.files, [](const std::string& what) { return what; });
    const auto checked = check_symbol_versions(archive, {});
    if (c.error.empty()) {
      EXPECT_OK(checked);
    } else {
      EXPECT_EQ(error_chain(checked), c.error);
    }
  }
}

// With the host's cache in the image the loader looks in the ld.so.conf directories before the
// default ones; without it, not.
TEST(SymbolVersions, TheConfDirectoriesCountWithTheCache) {
  ElfCompiler cc;
  const std::string libv1 = cc.versioned_object("libv.so.1", {"V_1"});
  const std::string libv2 = cc.versioned_object("libv.so.1", {"V_1", "V_2"});
  // The image holds no file at this loader's path; the need under test is V_2 of libv.so.1.
  const std::string prog = cc.program_calling("/lib64/ld-none.so", {cc.made("libv.so.1")}, {version_symbol("V_2")});
  for (const bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "with the cache" : "without it");
    ArchiveBuilder archive(0);
    archive.add_file("bin/prog", 0755, prog);
    // The two copies differ in V_2, so the result tells which directory was searched first: the
    // check passes with /opt/conf and fails with the default directory.
    archive.add_file("opt/conf/libv.so.1", 0644, libv2);
    archive.add_file("lib/x86_64-linux-gnu/libv.so.1", 0644, libv1);
    // The text is no real cache, so the presence of the file is what switches the conf directories
    // on.
    if (cache) archive.add_file("etc/ld.so.cache", 0644, "the host's cache");
    const auto checked = check_symbol_versions(archive, {"/opt/conf"});
    if (cache) {
      EXPECT_OK(checked);
    } else {
      EXPECT_EQ(error_chain(checked),
                "bin/prog needs V_2 from libv.so.1, which the image's lib/x86_64-linux-gnu/libv.so.1 does not provide");
    }
  }
}

}  // namespace
}  // namespace tovrel
