/*
 * Checks parse_dynamic against two other readers: readelf for the interpreter, needed libraries
 * and search paths, objdump for the SONAME and symbol versions. Each view function runs its tool
 * on a file and scrapes the text into a DynamicInfo, filling just the fields its test compares.
 * The inputs are ELF files compiled during the test, plus whichever of the listed host files
 * exist. The remaining tests need no oracle: they feed the parser a program cut at every shorter
 * length, and bytes that are not ELF.
 */
#include "programs/elf_dynamic.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/elf_fixtures.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {

// GoogleTest finds this by argument-dependent lookup, so it must stay outside the unnamed
// namespace below. A failed comparison then prints, say, "V_1 of libv.so.1 (weak)".
void PrintTo(const VersionNeed& need, std::ostream* os) {
  *os << need.version << " of " << need.file << (need.weak ? " (weak)" : "");
}

namespace {

using testing::ElfCompiler;

// readelf's view of a file, as an oracle: its interpreter, needed libraries, RPATH and RUNPATH.
DynamicInfo readelf_view(const std::filesystem::path& file) {
  DynamicInfo info;
  // -W keeps readelf from wrapping long lines, which the line-by-line matching below relies on.
  const auto result = testing::run_command({"readelf", "-W", "-l", "-d", file.string()});
  // EXPECT, since the ASSERT macros return no value and would not compile in a function that
  // returns one.
  EXPECT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  const std::regex interp(R"(\[Requesting program interpreter: (.*)\])");
  // The opening parenthesis is part of the match. A line with "(RUNPATH)" and "[/a:/b]" gives
  // "RUNPATH" and "/a:/b".
  const std::regex dynamic(R"(\((NEEDED|RPATH|RUNPATH)\).*\[(.*)\])");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, interp)) info.interpreter = m[1];
    if (std::regex_search(line, m, dynamic)) {
      if (m[1] == "NEEDED") {
        info.needed.push_back(m[2]);
      } else {
        std::istringstream dirs(m[2]);
        for (std::string dir; std::getline(dirs, dir, ':');) {
          // Empty pieces are dropped, so "$ORIGIN/../lib:/opt/x::/opt/y" yields three directories,
          // with $ORIGIN left unexpanded.
          if (!dir.empty()) (m[1] == "RPATH" ? info.rpath : info.runpath).push_back(dir);
        }
      }
    }
  }
  return info;
}

TEST(ParseDynamic, AgreesWithReadelf) {
  testing::TempTree t;
  ElfCompiler cc;
  // Built first, because the files below link against them through cc.made.
  cc.shared_object("liba.so.1");
  cc.shared_object("libb.so.2");
  std::vector<std::filesystem::path> files = {
      t.write("runpath", cc.program("/lib/ld-test.so.1", {cc.made("liba.so.1"), cc.made("libb.so.2")},
                                    {"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib:/opt/x::/opt/y"})),
      t.write("rpath", cc.shared_object("libc.so.1", {cc.made("liba.so.1")}, {"-Wl,--disable-new-dtags", "-Wl,-rpath,/r"})),
      t.write("static", cc.program("/unused", {}, {"-static"})),
  };
  // This machine's own programs, whatever they need.
  for (const char* host : {"/usr/bin/xz", "/bin/sh", "/usr/bin/cmake", "/usr/bin/readelf"}) {
    if (std::filesystem::exists(host)) files.emplace_back(host);
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const auto info = parse_dynamic(testing::read_file(file));
    ASSERT_OK(info);
    const auto expected = readelf_view(file);
    EXPECT_EQ(info->interpreter, expected.interpreter);
    EXPECT_EQ(info->needed, expected.needed);
    EXPECT_EQ(info->rpath, expected.rpath);
    EXPECT_EQ(info->runpath, expected.runpath);
    // readelf_view does not fill in the machine, so this is held against the build's own target.
    EXPECT_EQ(info->machine, native_elf_target().machine);
  }
}

// objdump's view of a file's versions, as an oracle: "Version definitions:" lists each as
// "INDEX FLAGS HASH NAME" (parents on tab-led lines after it), "Version References:" each file as
// "  required from FILE:" and its versions as "    HASH FLAGS INDEX NAME". And its SONAME.
DynamicInfo objdump_view(const std::filesystem::path& file) {
  DynamicInfo info;
  const auto result = testing::run_command({"objdump", "-p", file.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  const std::regex soname(R"(^\s+SONAME\s+(\S+)$)");
  const std::regex def(R"(^\d+ 0x[0-9a-f]+ 0x[0-9a-f]+ (\S+)$)");
  const std::regex from(R"(^  required from (\S+):$)");
  const std::regex need(R"(^    0x[0-9a-f]+ 0x([0-9a-f]+) \d+ (\S+)$)");
  std::string section, file_name;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line == "Version definitions:" || line == "Version References:") {
      section = line;
      // An empty list is not the same as none: a file without this heading keeps version_defs
      // unset, and the comparison tells the two apart.
      if (section == "Version definitions:") info.version_defs.emplace();
    } else if (std::regex_search(line, m, soname)) {
      info.soname = m[1];
    } else if (section == "Version definitions:" && std::regex_search(line, m, def)) {
      info.version_defs->push_back(m[1]);
    } else if (section == "Version References:" && std::regex_search(line, m, from)) {
      // Kept across lines, because one "required from" line heads all the versions wanted from
      // that file.
      file_name = m[1];
    } else if (section == "Version References:" && std::regex_search(line, m, need)) {
      // Bit 2 of the flags marks a weak reference: "0x02" gives true, "0x00" false.
      info.version_needs.push_back(VersionNeed{file_name, m[2], (std::stoul(m[1], nullptr, 16) & 2) != 0});
    }
  }
  return info;
}

TEST(ParseDynamic, VersionsAgreeWithObjdump) {
  testing::TempTree t;
  ElfCompiler cc;
  cc.versioned_object("libv.so.1", {"V_1", "V_2.0"});
  // The program calls a symbol of each version, so its references name both V_1 and V_2.0.
  const std::string program = cc.program_calling("/lib/ld-test.so.1", {cc.made("libv.so.1")},
                                                 {testing::version_symbol("V_1"), testing::version_symbol("V_2.0")});
  std::vector<std::filesystem::path> files = {
      t.write("libv.so.1", testing::read_file(cc.made("libv.so.1"))),
      t.write("program", program),
      t.write("weak", testing::with_weak_version_need(program, "V_1")),
      t.write("unversioned", cc.shared_object("libu.so.1")),
  };
  // This machine's C library, its loader and programs built against them.
  for (const char* host : {"/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2",
                           "/lib/x86_64-linux-gnu/libm.so.6", "/bin/sh", "/usr/bin/xz", "/usr/bin/cmake"}) {
    if (std::filesystem::exists(host)) files.emplace_back(host);
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const auto info = parse_dynamic(testing::read_file(file));
    ASSERT_OK(info);
    const auto expected = objdump_view(file);
    EXPECT_EQ(info->soname, expected.soname);
    EXPECT_EQ(info->version_needs, expected.version_needs);
    EXPECT_EQ(info->version_defs, expected.version_defs);
  }
  // The made ones, spelled out, so that the oracle's reading is checked too.
  const auto weak = parse_dynamic(testing::read_file(files[2]));
  ASSERT_OK(weak);
  EXPECT_EQ(weak->version_needs, (std::vector<VersionNeed>{{"libv.so.1", "V_1", true}, {"libv.so.1", "V_2.0", false}}));
  const auto lib = parse_dynamic(testing::read_file(files[0]));
  ASSERT_OK(lib);
  // The first definition is the library's own name, the base version the linker adds before the
  // named ones.
  EXPECT_EQ(lib->version_defs, (std::vector<std::string>{"libv.so.1", "V_1", "V_2.0"}));
}

TEST(ParseDynamic, EveryTruncationFailsOrReadsLess) {
  ElfCompiler cc;
  cc.shared_object("liba.so.1");
  const std::string whole =
      cc.program("/lib/ld-test.so.1", {cc.made("liba.so.1")}, {"-Wl,--enable-new-dtags", "-Wl,-rpath,/x"});
  const auto full = parse_dynamic(whole);
  ASSERT_OK(full);
  // Guards the loop below: if the whole file gave an empty list, every cut would pass.
  ASSERT_EQ(full->needed, std::vector<std::string>{"liba.so.1"});
  for (size_t length = 0; length < whole.size(); ++length) {
    const auto cut = parse_dynamic(std::string_view(whole).substr(0, length));
    // A cut file never claims a library it does not name in full.
    if (cut) {
      EXPECT_TRUE(cut->needed.empty() || cut->needed == full->needed) << length;
    }
  }
}

TEST(ParseDynamic, RefusesWhatIsNotElf) {
  // The last input is 7 + 57 = 64 bytes, as long as a 64-bit ELF header, so its class byte 3
  // (neither 1 for 32-bit nor 2 for 64-bit) is at fault and not its length. "\x7f" stands apart
  // from "ELF" because the hex escape would swallow the E.
  for (const std::string& bytes : {std::string(), std::string("#!/bin/sh\n"), std::string("\x7f" "ELF"),
                                  std::string("\x7f" "ELF\x03\x01\x01", 7) + std::string(57, '\0')}) {
    EXPECT_EQ(error_chain(parse_dynamic(bytes)), "not an ELF file of this machine's byte order");
  }
}

}  // namespace
}  // namespace tovrel
