/*
 * Table-driven checks of how a RESUME setting is read from initramfs-tools configuration. The
 * first test hands shell text straight to last_shell_assignment, which yields the value of a
 * variable's last assignment. The second writes configuration files below a temporary root and
 * lets read_initramfs_tools_resume choose among them, checking both the value and the file it came
 * from.
 */
#include "detect/initramfs_tools_resume.h"

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

TEST(LastShellAssignment, TakesTheLastWordAsShDoes) {
  struct Case {
    const char* name;
    std::string text;
    // An empty optional means the text assigns nothing to the variable, while an empty string
    // means its last assignment is empty: RESUME=/dev/sda2 followed by RESUME= must give "",
    // neither the earlier device nor nullopt.
    std::optional<std::string> value;
  };
  // The texts carry C++ escapes on top of the shell's. In DoubleQuotesTakeTheirBackslash the shell
  // text is "a\"b\c": the backslash before the quote goes, the one before c stays, which leaves
  // a"b\c.
  const Case cases[] = {
      {"AsTheInstallerWritesIt", "RESUME=UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2\n",
       "UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2"},
      {"LastWins", "RESUME=/dev/vda2\n# RESUME=/dev/vda3\nRESUME=none\n", "none"},
      {"Quoted", "RESUME=\"UUID=ab-cd\"\n", "UUID=ab-cd"},
      {"SingleQuotedKeepsBackslashes", "RESUME='/dev/disk/by-label/a\\x20b'\n", "/dev/disk/by-label/a\\x20b"},
      {"DoubleQuotesTakeTheirBackslash", "RESUME=\"a\\\"b\\c\"\n", "a\"b\\c"},
      {"GluedQuotes", "RESUME=UUID='ab'\"cd\"ef\n", "UUID=abcdef"},
      {"CommentAndBlanksAfter", "  RESUME=/dev/sda2   # the swap\n", "/dev/sda2"},
      {"SemicolonEndsIt", "RESUME=/dev/sda2; export RESUME\n", "/dev/sda2"},
      {"Exported", "export RESUME=/dev/sdb1\n", "/dev/sdb1"},
      {"EmptyUnsetsTheDevice", "RESUME=/dev/sda2\nRESUME=\n", ""},
      {"CrLfLine", "RESUME=/dev/sda2\r\n", "/dev/sda2"},
      // Near misses: another variable, one named alike, a comment, a command.
      {"OtherVariable", "RESUME_OFFSET=1234\nXRESUME=/dev/sda2\n#RESUME=/dev/sda2\necho RESUME=/dev/sda2\n", std::nullopt},
      {"NoEquals", "RESUME /dev/sda2\nexportRESUME=/dev/sda3\n", std::nullopt},
      {"Nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_shell_assignment(c.text, "RESUME"), c.value);
  }
}

TEST(InitramfsToolsResume, ReadsTheFilesInTheOrderTheImagesInitSourcesThem) {
  struct Case {
    const char* name;
    // Written in the order listed. ConfDInNameOrder lists zz-swap before resume, so a reader that
    // followed this order instead of the names' would end on /dev/sdb1 and fail.
    std::vector<std::pair<std::string, std::string>> files;  // below the host root
    std::optional<std::string> value;
    // The path as the host sees it, with a leading slash and without the temporary root. It stays
    // empty, and is not compared, where no value is expected.
    std::string file = "";
  };
  const std::string conf = "etc/initramfs-tools/initramfs.conf";
  const Case cases[] = {
      {"InstallersConfD", {{conf, "MODULES=most\n"}, {"etc/initramfs-tools/conf.d/resume", "RESUME=UUID=ab\n"}},
       "UUID=ab", "/etc/initramfs-tools/conf.d/resume"},
      {"ConfDAfterInitramfsConf", {{conf, "RESUME=/dev/sda2\n"}, {"etc/initramfs-tools/conf.d/resume", "RESUME=none\n"}},
       "none", "/etc/initramfs-tools/conf.d/resume"},
      {"InitramfsConfAlone", {{conf, "RESUME=/dev/sda2\n"}}, "/dev/sda2", "/" + conf},
      {"ConfDInNameOrder",
       {{"etc/initramfs-tools/conf.d/zz-swap", "RESUME=/dev/sdc1\n"}, {"etc/initramfs-tools/conf.d/resume", "RESUME=/dev/sdb1\n"}},
       "/dev/sdc1", "/etc/initramfs-tools/conf.d/zz-swap"},
      // A package's file in /usr/share, in the name order with /etc's, unless /etc has one of its name.
      {"PackagesConfDSortsWithTheAdmins",
       {{"etc/initramfs-tools/conf.d/resume", "RESUME=/dev/sdb1\n"}, {"usr/share/initramfs-tools/conf.d/zz-pkg", "RESUME=/dev/sdd1\n"}},
       "/dev/sdd1", "/usr/share/initramfs-tools/conf.d/zz-pkg"},
      {"EtcMasksUsrShare",
       {{"etc/initramfs-tools/conf.d/zz-pkg", "MODULES=dep\n"}, {"usr/share/initramfs-tools/conf.d/zz-pkg", "RESUME=/dev/sdd1\n"},
        {"etc/initramfs-tools/conf.d/resume", "RESUME=/dev/sdb1\n"}},
       "/dev/sdb1", "/etc/initramfs-tools/conf.d/resume"},
      // Names mkinitramfs leaves out of the image.
      {"SkipsWhatMkinitramfsDoesNotCopy",
       {{"etc/initramfs-tools/conf.d/resume", "RESUME=/dev/sdb1\n"},
        {"etc/initramfs-tools/conf.d/resume.dpkg-old", "RESUME=/dev/old\n"},
        {"etc/initramfs-tools/conf.d/zz~", "RESUME=/dev/backup\n"},
        {"etc/initramfs-tools/conf.d/.zz", "RESUME=/dev/hidden\n"},
        {"etc/initramfs-tools/conf.d/zz-dir/resume", "RESUME=/dev/indir\n"}},
       "/dev/sdb1", "/etc/initramfs-tools/conf.d/resume"},
      {"NoAssignment", {{conf, "MODULES=most\n"}}, std::nullopt},
      {"NoInitramfsTools", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    for (const auto& [path, text] : c.files) t.write(path, text);
    const auto setting = read_initramfs_tools_resume(HostRoot(t.root()));
    // Presence is compared before either optional is dereferenced. Past this line both are set or
    // both are empty, and a failure here ends the whole test, not just the case.
    ASSERT_EQ(setting.has_value(), c.value.has_value());
    if (!setting) continue;
    EXPECT_EQ(setting->value, *c.value);
    EXPECT_EQ(setting->file, c.file);
  }
}

}  // namespace
}  // namespace tovrel
