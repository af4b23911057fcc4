// The unified image's PE layout, checked with objdump, which reads PE files with code of its own,
// on stubs made here and on Debian's EFI stub.

#include "uki/pe_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/pe_sections.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"
#include "uki/uki_writer.h"

namespace tovrel {
namespace {

using testing::DumpedSection;
using testing::TempTree;
using testing::objdump_sections;
using testing::read_file;

// Where it is not installed, read_file gives "": the layout test then leaves its case out and the
// checksum test skips.
constexpr const char* kDebianStub = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";

// Writes little-endian, as PE fields are: 0x8664 in two bytes becomes 64 86. The string must
// already reach past the last byte written.
void put(std::string& b, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}
// The inverse of put: starts at the highest byte and shifts it up. The cast to uint8_t keeps a
// byte above 0x7f from being sign-extended over the others.
uint64_t get(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// A small EFI application: a DOS header pointing at the PE header at 0x40, an optional header of
// PE32+ (x86-64) or PE32 (i386), and two sections: .text (16 bytes of code in a 0x200 block) and
// .data, larger in memory than in the file, as a section with zero-filled memory is.
struct StubSpec {
  bool pe32_plus = true;
  // Also the address of .text, with .data at twice this.
  uint32_t section_alignment = 0x1000;
  // Only written to the header: make_stub lays its section data out in 0x200 blocks whatever this
  // says.
  uint32_t file_alignment = 0x200;
  // Also the file offset of .text, so it decides how much room is left after the section table.
  uint32_t size_of_headers = 0x400;
};

constexpr uint32_t kOptional = 0x58;  // 0x40 + "PE\0\0" + the COFF header

std::string make_stub(const StubSpec& spec) {
  // The fixed part is 112 bytes in PE32+ and 96 in PE32; 16 data directories of 8 bytes follow.
  const uint32_t optional_size = spec.pe32_plus ? 240 : 224;
  // 0x148 for PE32+, 0x138 for PE32.
  const uint32_t table = kOptional + optional_size;
  const uint32_t text_raw = spec.size_of_headers, data_raw = text_raw + 0x200;
  // With the defaults 0x400 + 0x200 + 0x200 = 0x800 bytes. Fields not put below stay zero, among
  // them the image base, the checksum and the data directories.
  std::string b(data_raw + 0x200, '\0');
  b.replace(0, 2, "MZ");
  put(b, 0x3c, 0x40, 4);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  put(b, 0x44, spec.pe32_plus ? 0x8664 : 0x14c, 2);
  put(b, 0x46, 2, 2);  // NumberOfSections
  put(b, 0x54, optional_size, 2);
  put(b, 0x56, 0x206, 2);  // executable, without line numbers and debugging information
  put(b, kOptional, spec.pe32_plus ? 0x20b : 0x10b, 2);
  put(b, kOptional + 4, 0x200, 4);   // SizeOfCode
  put(b, kOptional + 8, 0x200, 4);   // SizeOfInitializedData
  put(b, kOptional + 16, spec.section_alignment, 4);  // AddressOfEntryPoint: .text
  put(b, kOptional + 20, spec.section_alignment, 4);  // BaseOfCode
  // The two alignments have the same offsets in both formats: PE32+ widens the image base to 8
  // bytes but drops the 4-byte BaseOfData before it.
  put(b, kOptional + 32, spec.section_alignment, 4);
  put(b, kOptional + 36, spec.file_alignment, 4);
  const uint32_t data_va = 2 * spec.section_alignment, data_vsize = 0x1234;
  // Rounds the end of .data in memory up to the section alignment: 0x2000 + 0x1234 = 0x3234
  // becomes 0x4000; with an alignment of 0x200, 0x400 + 0x1234 = 0x1634 becomes 0x1800.
  const uint32_t image_end = (data_va + data_vsize + spec.section_alignment - 1) / spec.section_alignment *
                             spec.section_alignment;
  put(b, kOptional + 56, image_end, 4);
  put(b, kOptional + 60, spec.size_of_headers, 4);
  put(b, kOptional + 68, 10, 2);  // Subsystem: EFI application
  // The four stack and heap sizes before this field take 8 bytes each in PE32+ and 4 in PE32,
  // hence the 16 bytes between the offsets.
  put(b, kOptional + (spec.pe32_plus ? 108 : 92), 16, 4);  // NumberOfRvaAndSizes
  // Fills one 40-byte section header. The size in the file is 0x200 for both sections, while
  // `vsize` is the size in memory: smaller for .text, larger for .data.
  const auto section = [&](int i, const char* name, uint32_t vsize, uint32_t va, uint32_t raw, uint32_t flags) {
    const uint32_t at = table + 40 * i;
    b.replace(at, std::string_view(name).size(), name);
    put(b, at + 8, vsize, 4);
    put(b, at + 12, va, 4);
    put(b, at + 16, 0x200, 4);
    put(b, at + 20, raw, 4);
    put(b, at + 36, flags, 4);
  };
  section(0, ".text", 0x10, spec.section_alignment, text_raw, 0x60000020);
  section(1, ".data", data_vsize, data_va, data_raw, 0xc0000040);
  // Recognizable bytes, so that a section copied to the wrong place does not compare equal as
  // zeros would.
  b.replace(text_raw, 16, 16, '\xcc');
  b.replace(data_raw, 5, "data!");
  return b;
}

// A field of the optional header as `objdump -p` prints it ("SizeOfImage\t\t00019300").
uint64_t objdump_field(const std::filesystem::path& file, const std::string& name) {
  const auto r = testing::run_command({"objdump", "-p", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    uint64_t value;
    // Lines that are not a word followed by a hexadecimal number fail to parse and are passed
    // over; the first line with the right name wins.
    if (fields >> key >> std::hex >> value && key == name) return value;
  }
  ADD_FAILURE() << "objdump -p shows no " << name << ":\n" << r.out;
  return 0;
}

// Leaves a multiple as it is: for 0x200, 0x200 stays and 0x201 becomes 0x400. `a` must not be
// zero.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Writes the stub with the four sections of a unified image to `path`.
void write_image(std::string_view stub, const std::vector<SectionContent>& sections, const std::filesystem::path& path) {
  auto layout = lay_out_uki(stub, sections);
  // A failed ASSERT returns from this function only, so a caller has to check for it before using
  // the file.
  ASSERT_OK(layout);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const auto written = write_uki(fd, *layout, sections);
  ::close(fd);
  // Checked after the close, so a failed write leaves no descriptor open.
  ASSERT_OK(written);
}

// The order here is the order expected in the image. The initrd's letters repeat every 26 bytes,
// so data displaced by one 0x200 block differs (512 mod 26 is 18). The kernel runs through all 256
// byte values, as 7 is odd, zero and those above 0x7f included.
std::vector<SectionContent> image_sections(size_t initrd_size, size_t kernel_size) {
  std::string initrd(initrd_size, '\0'), kernel(kernel_size, '\0');
  for (size_t i = 0; i < initrd.size(); ++i) initrd[i] = static_cast<char>('a' + i % 26);
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<char>(i * 7 + 3);
  return {{.name = ".osrel", .what = "", .bytes = "ID=debian\n"},
          {.name = ".cmdline", .what = "", .bytes = "root=/dev/vda console=ttyS0"},
          {.name = ".initrd", .what = "", .bytes = initrd},
          {.name = ".linux", .what = "", .bytes = kernel}};
}

struct LayoutCase {
  const char* name;
  std::string stub;
  size_t initrd_size, kernel_size;
};

TEST(UkiLayout, SectionsFollowTheStubsInOrderWithoutGapsOrOverlap) {
  const std::string debian_stub = read_file(kDebianStub);
  // The sizes lie on both sides of the alignments: 1 byte pads to 0x200, 0x200 fits exactly, 0x201
  // needs 0x400 in the file, and 0x1001 needs a second page in memory.
  std::vector<LayoutCase> cases = {
      {"PE32+ stub, page-aligned sections", make_stub({}), 1, 0x200},
      {"PE32+ stub, sizes one past the alignment", make_stub({}), 0x201, 0x1001},
      {"PE32 stub", make_stub({.pe32_plus = false}), 0x3ff, 0x12345},
      {"sections aligned as the file is", make_stub({.section_alignment = 0x200}), 0x200, 0x400},
  };
  if (!debian_stub.empty()) cases.push_back({"Debian's stub", debian_stub, 0x1234, 0x54321});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const auto stub_path = t.write("stub.efi", c.stub);
    const auto out = t.path("uki.efi");
    const auto sections = image_sections(c.initrd_size, c.kernel_size);
    write_image(c.stub, sections, out);
    // Without this the loop would go on to dump an image that was never written.
    if (::testing::Test::HasFatalFailure()) return;
    const std::string image = read_file(out);

    const auto before = objdump_sections(stub_path);
    const auto after = objdump_sections(out);
    ASSERT_EQ(after.size(), before.size() + 4);
    const uint64_t section_alignment = objdump_field(stub_path, "SectionAlignment");
    const uint64_t file_alignment = objdump_field(stub_path, "FileAlignment");
    // The new sections may start no lower than this. It counts memory that has no bytes in the
    // file, such as most of .data's 0x1234, which the stub's file size does not show.
    const uint64_t stub_image_end = objdump_field(stub_path, "SizeOfImage");
    uint64_t added_raw = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(after[i].name);
      if (i < before.size()) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].vma, before[i].vma);
        EXPECT_EQ(after[i].file_offset, before[i].file_offset);
        continue;
      }
      // The stub's sections come first, so the i-th section of the image is the added one at i
      // minus their number.
      const SectionContent& added = sections[i - before.size()];
      EXPECT_EQ(after[i].name, added.name);
      EXPECT_EQ(after[i].size, added.bytes.size());
      EXPECT_EQ(after[i].vma % section_alignment, 0u);
      EXPECT_EQ(after[i].file_offset % file_alignment, 0u);
      EXPECT_GE(after[i].vma, stub_image_end);
      EXPECT_GE(after[i].vma, after[i - 1].vma + after[i - 1].size) << "overlaps in memory";
      // The first new section is left out: what stands before it is a section of the stub, whose
      // data need not end right there.
      if (i > before.size()) {
        // Each new section's data follows the last's, padded: no gap a signing tool would refuse.
        EXPECT_EQ(after[i].file_offset, after[i - 1].file_offset + align_up(after[i - 1].size, file_alignment));
      }
      EXPECT_EQ(image.substr(after[i].file_offset, added.bytes.size()), added.bytes);
      added_raw += align_up(added.bytes.size(), file_alignment);
    }
    // Nothing follows the last section's padding.
    EXPECT_EQ(image.size(), after.back().file_offset + align_up(after.back().size, file_alignment));
    // In the first case, if the four sections take one page each from 0x4000 on, .linux ends at
    // 0x7200 and the image at 0x8000.
    EXPECT_EQ(objdump_field(out, "SizeOfImage"), align_up(after.back().vma + after.back().size, section_alignment));
    // Counts padded sizes: the first case adds four blocks of 0x200, so 0x200 grows to 0xa00.
    EXPECT_EQ(objdump_field(out, "SizeOfInitializedData"), objdump_field(stub_path, "SizeOfInitializedData") + added_raw);
    // The new section headers must fit into the area the stub already has, since growing it would
    // move the stub's own data.
    EXPECT_EQ(objdump_field(out, "SizeOfHeaders"), objdump_field(stub_path, "SizeOfHeaders"));
    // The stub's sections are there byte for byte.
    for (const auto& s : before) {
      EXPECT_EQ(image.substr(s.file_offset, s.size), c.stub.substr(s.file_offset, s.size)) << s.name;
    }
  }
}

// The checksum Debian's build stored in its stub is the one this computes, whichever way the
// bytes are split; and the image's stored checksum is that of its own bytes.
TEST(PeChecksum, MatchesTheOneInDebiansStubAndInTheImage) {
  std::string stub = read_file(kDebianStub);
  if (stub.empty()) GTEST_SKIP() << kDebianStub << " is missing (run scripts/setup)";
  auto headers = parse_pe_headers(stub);
  ASSERT_OK(headers);
  // Zero would mean that the stub stores no checksum, leaving nothing to compare with.
  ASSERT_NE(headers->checksum, 0u);
  // The sum is defined with its own field, 64 bytes into the optional header, taken as zero.
  put(stub, headers->optional_offset + 64, 0, 4);
  // The sum works on 16-bit words, so pieces of 1 and 3 bytes cut words in two and the half must
  // be carried into the next add.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}, stub.size()}) {
    SCOPED_TRACE(piece);
    PeChecksum sum;
    for (size_t at = 0; at < stub.size(); at += piece) sum.add(std::string_view(stub).substr(at, piece));
    EXPECT_EQ(sum.finish(), headers->checksum);
  }

  TempTree t;
  // Read anew, since `stub` has had its checksum cleared.
  write_image(read_file(kDebianStub), image_sections(0x333, 0x4445), t.path("uki.efi"));
  std::string image = read_file(t.path("uki.efi"));
  // The stub's offset serves for the image too, as its headers stay where they were.
  const uint64_t stored = get(image, headers->optional_offset + 64, 4);
  put(image, headers->optional_offset + 64, 0, 4);
  PeChecksum sum;
  sum.add(image);
  EXPECT_EQ(stored, sum.finish());
}

struct BadStub {
  const char* name;
  std::string stub;
  std::vector<std::string> section_names;
  std::string error;
};

TEST(UkiLayout, RefusesStubsItCannotExtend) {
  const std::string good = make_stub({});
  // Each edit works on a fresh copy, so a case differs from a good stub in one field and its
  // message can come only from that.
  const auto edited = [&](size_t at, uint64_t value, int bytes) {
    std::string b = good;
    put(b, at, value, bytes);
    return b;
  };
  const std::vector<std::string> four = {".osrel", ".cmdline", ".initrd", ".linux"};
  // In the good stub the section table starts at 0x148 and its two headers end at 0x198; four more
  // of 40 bytes reach 0x238. That passes a header area of 0x200, and within one of 0x400 it runs
  // over the bytes put at 0x1f0. The 40 directories would need 112 + 320 bytes of an optional
  // header of 240. The edit at 240 + 40 + 20 is the file offset in .data's header.
  const std::vector<BadStub> cases = {
      {"empty", "", four, "not a PE file: no MZ header"},
      {"an ELF file", "\x7f" "ELF" + std::string(100, '\0'), four, "not a PE file: no MZ header"},
      {"an NE header where PE belongs", edited(0x40, 0x454e, 4), four,
       "not a PE file: no PE signature at the offset the MZ header gives (0x40)"},
      {"e_lfanew past the end", edited(0x3c, 0x100000, 4), four,
       "not a PE file: no PE signature at the offset the MZ header gives (0x100000)"},
      {"unknown optional header", edited(kOptional, 0x107, 2), four,
       "not a PE file: unknown optional header magic 0x107"},
      {"optional header too short for its directories", edited(kOptional + 108, 40, 4), four,
       "not a PE file: the data directories run past the optional header"},
      {"section alignment not a power of two", edited(kOptional + 32, 0x3000, 4), four,
       "not a PE file: alignments that are not powers of two (sections 0x3000, file 0x200)"},
      {"file alignment below 512 B", edited(kOptional + 36, 0x100, 4), four,
       "not a PE file: a file alignment of 0x100, outside the 512 B to 64 KiB that PE allows"},
      {"file alignment above 64 KiB", edited(kOptional + 36, 0x20000, 4), four,
       "not a PE file: a file alignment of 0x20000, outside the 512 B to 64 KiB that PE allows"},
      {"section alignment below the file's", edited(kOptional + 32, 0x100, 4), four,
       "not a PE file: a section alignment (0x100) smaller than the file alignment (0x200)"},
      {"section data past the end", edited(kOptional + 240 + 40 + 20, 0x10000, 4), four,
       "not a PE file: the data of section .data runs past the end of the file"},
      {"a section of a new one's name already", good, {".osrel", ".data"}, "the stub has a .data section already"},
      {"no room for four more section headers", make_stub({.size_of_headers = 0x200}), four,
       "the stub's header area has no room for 4 more section headers (its section table would end at 0x238, "
       "and its headers end at 0x200 or hold data there)"},
      {"data where the new headers would go", edited(0x1f0, 0x1234, 4), four,
       "the stub's header area has no room for 4 more section headers (its section table would end at 0x238, "
       "and its headers end at 0x400 or hold data there)"},
      {"a name longer than 8 bytes", good, {".osrelease"}, "section name '.osrelease' is not 1 to 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewSection> sections;
    // The size is arbitrary; the names and the stub decide these cases.
    for (const auto& name : c.section_names) sections.push_back({name, 10});
    EXPECT_EQ(error_chain(lay_out_uki(c.stub, sections)), c.error);
  }
  // Every truncation of the headers fails cleanly.
  for (size_t size = 0; size < 0x148 + 2 * 40; ++size) {
    // The section table ends at 0x148 + 80 = 0x198, so every size tried, from an empty file on,
    // cuts into the headers.
    SCOPED_TRACE(size);
    EXPECT_FALSE(parse_pe_headers(std::string_view(good).substr(0, size)).has_value());
  }
}

// The fuzzer's stubs of 1 KiB: one with an empty section "at" 0xff600000, which once made a 4 GiB
// image; one with a file alignment of 256 MiB, which once padded every new section to that.
TEST(UkiLayout, TheImageIsNoLargerThanTheStubAndItsSections) {
  const std::filesystem::path corpus = std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/data/pe_stub_corpus";
  const std::vector<NewSection> four = {{".osrel", 10}, {".cmdline", 20}, {".initrd", 0x1000}, {".linux", 0x2345}};

  const std::string empty_far = read_file(corpus / "empty-section-far-offset");
  // A corpus file that is missing reads as "", and stops here instead of showing up as a layout
  // error.
  ASSERT_EQ(empty_far.size(), 1024u);
  auto layout = lay_out_uki(empty_far, four);
  ASSERT_OK(layout);
  // The new sections' data starts right after the stub's last byte: 0x400, then 0x200 + 0x200 +
  // 0x1000 + 0x2400.
  EXPECT_EQ(layout->head.size(), 0x400u);
  // In blocks of 0x200 the sizes 10 and 20 take one each, 0x1000 is exact and 0x2345 rounds up to
  // 0x2400: 0x3c00 in all.
  EXPECT_EQ(layout->file_size, 0x400u + 0x200 + 0x200 + 0x1000 + 0x2400);

  EXPECT_EQ(error_chain(lay_out_uki(read_file(corpus / "file-alignment-256MiB"), four)),
            "not a PE file: a file alignment of 0x10000000, outside the 512 B to 64 KiB that PE allows");
}

}  // namespace
}  // namespace tovrel
