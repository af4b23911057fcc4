#include "programs/dlopen_note.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "formats/elf_file.h"
#include "support/elf_fixtures.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;
using Deps = std::vector<DlopenDependency>;
constexpr auto kRequired = DlopenPriority::Required;
constexpr auto kRecommended = DlopenPriority::Recommended;
constexpr auto kSuggested = DlopenPriority::Suggested;

TEST(DlopenNoteJson, EntriesAndWhatIsRefused) {
  const struct Case {
    std::string_view name;
    std::string json;
    Deps want;
    std::string error = "";
  } cases[] = {
      {"systemd's entry",
       R"([{"feature":"tpm","description":"Support for TPM","priority":"suggested","soname":["libtss2-esys.so.0"]}])",
       {{"tpm", kSuggested, {"libtss2-esys.so.0"}}}},
      {"alternatives in order, a C string's NUL after the text",
       std::string(R"([{"feature":"bpf","priority":"required","soname":["libbpf.so.1","libbpf.so.0"]}])") + '\0',
       {{"bpf", kRequired, {"libbpf.so.1", "libbpf.so.0"}}}},
      {"no priority is recommended, no feature is none, other keys ignored",
       R"([{"soname":["libz.so.1"],"x":[1,2]},{"feature":"a","priority":"recommended","soname":["liba.so"]}])",
       {{"", kRecommended, {"libz.so.1"}}, {"a", kRecommended, {"liba.so"}}}},
      {"an empty array", "[]", {}},
      {"not an array", R"({"soname":["libz.so.1"]})", {}, "a dlopen note that is not a JSON array"},
      {"not JSON", R"([{"soname":["libz.so.1"])", {}, "a dlopen note that is not a JSON array"},
      {"an entry that is no object", R"(["libz.so.1"])", {}, "a dlopen note entry that is not a JSON object"},
      {"no sonames", R"([{"feature":"z"}])", {}, "a dlopen note entry without sonames"},
      {"an empty list of sonames", R"([{"soname":[]}])", {}, "a dlopen note entry without sonames"},
      {"a soname that is a string", R"([{"soname":"libz.so.1"}])", {}, "a dlopen note entry without sonames"},
      {"a soname that is a number", R"([{"soname":[1]}])", {},
       "a dlopen note entry with a soname that is not a string"},
      {"a soname with a /", R"([{"soname":["../../etc/shadow"]}])", {},
       "a dlopen note entry with the soname \"../../etc/shadow\", which is no library's file name"},
      {"an empty soname", R"([{"soname":[""]}])", {},
       "a dlopen note entry with the soname \"\", which is no library's file name"},
      {"a soname longer than a file name", R"([{"soname":[")" + std::string(256, 'a') + R"("]}])", {},
       "a dlopen note entry with the soname \"" + std::string(256, 'a') + "\", which is no library's file name"},
      {"an unknown priority", R"([{"priority":"optional","soname":["libz.so.1"]}])", {},
       "a dlopen note entry: unknown priority \"optional\""},
      {"a feature that is no string", R"([{"feature":7,"soname":["libz.so.1"]}])", {},
       "a dlopen note entry whose feature is not a string"},
      {"nested one level too deep", R"([{"soname":["libz.so.1"],"x":[[]]}])", {},
       "a dlopen note nested deeper than 3 levels"},
      {"nested deep", std::string(10000, '[') + std::string(10000, ']'), {},
       "a dlopen note nested deeper than 3 levels"},
      {"larger than a note ever is", "[" + std::string(70000, ' ') + "]", {}, "a dlopen note of 70002 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto deps = parse_dlopen_json(c.json);
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(deps), c.error);
      continue;
    }
    ASSERT_OK(deps);
    EXPECT_EQ(*deps, c.want);
  }
}

// One note record: the 12-byte header, the name with its NUL and the descriptor, each padded to `align`.
std::string note_record(const std::string& owner, uint32_t type, const std::string& desc, size_t align = 4) {
  const uint32_t header[3] = {static_cast<uint32_t>(owner.size() + 1), static_cast<uint32_t>(desc.size()), type};
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  const auto pad = [&](std::string s) {
    s.resize((s.size() + align - 1) / align * align, '\0');
    return s;
  };
  return out + pad(owner + '\0') + pad(desc);
}

TEST(ElfNotes, RecordsTheirPaddingAndTheirEnd) {
  using Notes = std::vector<std::pair<std::string, std::string>>;  // owner, descriptor
  const struct Case {
    std::string_view name;
    std::string bytes;
    size_t align;
    std::optional<Notes> want;
  } cases[] = {
      {"two records, names and descriptors padded to 4",
       note_record("GNU", 3, "abcde") + note_record("FDO", kDlopenNoteType, "[]"), 4,
       Notes{{"GNU", "abcde"}, {"FDO", "[]"}}},
      {"padded to 8", note_record("FDO", 1, "abc", 8) + note_record("FDO", 2, "d", 8), 8,
       Notes{{"FDO", "abc"}, {"FDO", "d"}}},
      {"an alignment of 1 counts as 4", note_record("FDO", 1, "abc") + note_record("X", 2, ""), 1,
       Notes{{"FDO", "abc"}, {"X", ""}}},
      {"the last record's padding cut off", note_record("FDO", 1, "abcde").substr(0, 12 + 4 + 5), 4,
       Notes{{"FDO", "abcde"}}},
      {"nothing", "", 4, Notes{}},
      {"a header cut short", note_record("FDO", 1, "abc").substr(0, 11), 4, std::nullopt},
      {"a descriptor cut short", note_record("FDO", 1, "abcde").substr(0, 12 + 4 + 4), 4, std::nullopt},
      {"a name past the end", std::string("\xff\xff\xff\xff\0\0\0\0\1\0\0\0FDO\0", 16), 4, std::nullopt},
      {"a descriptor past the end", std::string("\4\0\0\0\xff\xff\xff\xff\1\0\0\0FDO\0", 16), 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto notes = elf::parse_notes(c.bytes, c.align);
    ASSERT_EQ(notes.has_value(), c.want.has_value());
    if (!notes) continue;
    Notes got;
    for (const auto& n : *notes) got.emplace_back(n.owner, n.desc);
    EXPECT_EQ(got, *c.want);
  }
  // Every truncation of two records (of 24 and 20 bytes, their descriptors ending 2 and 1 bytes
  // before) fails, or reads the records it holds whole.
  const std::string two = note_record("FDO", 1, "abcdef") + note_record("GNU", 2, "xyz");
  const std::map<size_t, size_t> whole = {{0, 0}, {22, 1}, {23, 1}, {24, 1}, {43, 2}, {44, 2}};
  for (size_t size = 0; size <= two.size(); ++size) {
    SCOPED_TRACE(size);
    const auto notes = elf::parse_notes(std::string_view(two).substr(0, size), 4);
    const auto want = whole.find(size);
    ASSERT_EQ(notes.has_value(), want != whole.end());
    if (!notes) continue;
    ASSERT_EQ(notes->size(), want->second);
    for (size_t i = 0; i < notes->size(); ++i) EXPECT_EQ((*notes)[i].desc, i == 0 ? "abcdef" : "xyz");
  }
}

// A shared object with a .note.dlopen section of exactly `section` bytes, added with objcopy.
std::string with_note_section(const std::string& section) {
  TempTree t;
  testing::ElfCompiler cc;
  t.write("in.so", cc.shared_object("libx.so.1"));
  t.write("note.bin", section);
  const auto r = testing::run_command({"objcopy", "--add-section", ".note.dlopen=" + t.path("note.bin").string(),
                                       t.path("in.so").string(), t.path("out.so").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return testing::read_file(t.path("out.so"));
}

// A 64-bit ELF file as sstrip leaves it: the same bytes, no section header table.
std::string without_section_headers(std::string elf) {
  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  std::memcpy(elf.data(), &header, sizeof header);
  return elf;
}

TEST(DlopenNotes, OfElfFiles) {
  testing::ElfCompiler cc;
  const std::string tpm = R"([{"feature":"tpm","priority":"suggested","soname":["libtss2-esys.so.0"]}])";
  const std::string fido2 = R"([{"feature":"fido2","priority":"suggested","soname":["libfido2.so.1"]}])";
  const Deps both = {{"tpm", kSuggested, {"libtss2-esys.so.0"}}, {"fido2", kSuggested, {"libfido2.so.1"}}};
  const struct Case {
    std::string_view name;
    std::string elf;
    Deps want;
    std::string error = "";
  } cases[] = {
      {"compiled as systemd's macro lays the notes out", cc.shared_object("liba.so", {}, {},
                                                                          testing::dlopen_note_source({tpm, fido2})),
       both},
      {"no such section", cc.shared_object("libb.so"), {}},
      {"no section headers at all", without_section_headers(cc.shared_object("libc.so", {}, {},
                                                                            testing::dlopen_note_source({tpm}))),
       {}},
      {"notes of other owners and types skipped",
       with_note_section(note_record("GNU", kDlopenNoteType, "x") + note_record("FDO", 1, "y") +
                         note_record("FDO", kDlopenNoteType, tpm) + note_record("FDO", kDlopenNoteType, fido2)),
       both},
      {"a record cut short", with_note_section(note_record("FDO", kDlopenNoteType, tpm).substr(0, 40)), {},
       "a note runs past the end of its .note.dlopen section"},
      {"a descriptor that is no such JSON",
       with_note_section(note_record("FDO", kDlopenNoteType, R"([{"soname":[]}])")), {},
       "in its .note.dlopen section: a dlopen note entry without sonames"},
      {"a section larger than such notes are",
       with_note_section(note_record("FDO", 1, std::string(1 << 20, 'x'))), {},
       "its .note.dlopen section has 1048592 bytes"},
      {"not ELF", "not ELF", {}, "not an ELF file of this machine's byte order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto deps = parse_dlopen_notes(c.elf);
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(deps), c.error);
      continue;
    }
    ASSERT_OK(deps);
    EXPECT_EQ(*deps, c.want);
  }
}

// Debian 13's libsystemd-shared-257.so, read against binutils: as many entries as readelf shows
// dlopen notes (systemd writes one entry a note), each one's feature, priority and sonames as
// objdump dumps the section's bytes.
TEST(DlopenNotes, OfDebian13sLibsystemdShared) {
  const char* hosts = std::getenv("TOVREL_RELEASE_HOSTS");
  if (!hosts) GTEST_SKIP() << "TOVREL_RELEASE_HOSTS is not set: run tests/e2e/prepare-release-hosts and pass its output";
  const std::string library = std::string(hosts) + "/trixie/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-257.so";
  const auto deps = parse_dlopen_notes(testing::read_file(library));
  ASSERT_OK(deps);

  // readelf exits with 1 here, having said "Unknown note type" of each: its output is complete.
  const auto notes = testing::run_command({"readelf", "--wide", "--notes", library});
  ASSERT_NE(notes.out.find("Displaying notes found in: .note.dlopen"), std::string::npos) << notes.err;
  size_t noted = 0;
  for (size_t at = notes.out.find("0x407c0c0a"); at != std::string::npos; at = notes.out.find("0x407c0c0a", at + 1)) {
    ++noted;
  }
  EXPECT_EQ(deps->size(), noted);
  EXPECT_GE(noted, 3u);

  // objdump -s prints 16 bytes a line: " <address> " and four words of hex digits in 35 columns,
  // then the bytes as text.
  const auto dump = testing::run_command({"objdump", "-s", "-j", ".note.dlopen", library});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::string bytes;
  std::istringstream lines(dump.out.substr(dump.out.find("Contents of section .note.dlopen:")));
  std::string text;
  std::getline(lines, text);
  while (std::getline(lines, text) && text.starts_with(' ')) {
    std::string hex = text.substr(text.find(' ', 1) + 1, 35);
    std::erase(hex, ' ');
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  ASSERT_NE(bytes.find("FDO"), std::string::npos) << dump.out;
  const char* priority_names[] = {"required", "recommended", "suggested"};
  size_t from = 0;  // the entries come in the section's order
  for (const auto& dep : *deps) {
    SCOPED_TRACE(dep.feature);
    std::string sonames;
    for (const auto& s : dep.sonames) sonames += (sonames.empty() ? "\"" : ",\"") + s + "\"";
    const std::string entry_start = R"({"feature":")" + dep.feature + "\"";
    const size_t at = bytes.find(entry_start, from);
    ASSERT_NE(at, std::string::npos);
    from = at + 1;
    const std::string entry = bytes.substr(at, bytes.find('}', at) - at);
    EXPECT_NE(entry.find(std::string(R"("priority":")") + priority_names[static_cast<int>(dep.priority)] + "\""),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find(R"("soname":[)" + sonames + "]"), std::string::npos) << entry;
  }
  const auto sonames_of = [&](std::string_view feature) {
    std::vector<std::string> out;
    for (const auto& dep : *deps) {
      if (dep.feature == feature) out.insert(out.end(), dep.sonames.begin(), dep.sonames.end());
    }
    return out;
  };
  EXPECT_EQ(sonames_of("tpm"), (std::vector<std::string>{"libtss2-esys.so.0", "libtss2-rc.so.0", "libtss2-mu.so.0"}));
  EXPECT_EQ(sonames_of("fido2"), std::vector<std::string>{"libfido2.so.1"});
}

}  // namespace
}  // namespace tovrel
