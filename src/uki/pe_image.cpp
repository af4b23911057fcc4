#include "uki/pe_image.h"

#include <algorithm>
#include <bit>

namespace tovrel {
namespace {

constexpr uint32_t kLfanewOffset = 0x3c;
constexpr uint32_t kCoffSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint16_t kPe32PlusMagic = 0x20b;
// Optional header fields, from its start; the same in PE32 and PE32+ up to CheckSum.
constexpr uint32_t kSizeOfInitializedData = 8;
constexpr uint32_t kSectionAlignment = 32;
constexpr uint32_t kFileAlignment = 36;
constexpr uint32_t kSizeOfImage = 56;
constexpr uint32_t kSizeOfHeaders = 60;
constexpr uint32_t kCheckSum = 64;
// NumberOfRvaAndSizes, then the data directories (8 bytes each; the certificate table is the 5th).
constexpr uint32_t kRvaCountPe32 = 92;
constexpr uint32_t kRvaCountPe32Plus = 108;
constexpr uint32_t kSecurityDirectory = 4;
// COFF file header fields, from its start.
constexpr uint32_t kNumberOfSections = 2;
constexpr uint32_t kPointerToSymbolTable = 8;
constexpr uint32_t kNumberOfSymbols = 12;
constexpr uint32_t kSizeOfOptionalHeader = 16;
// FileAlignment: a power of two from 512 B to 64 KiB; SectionAlignment no less than it.
constexpr uint32_t kMinFileAlignment = 0x200;
constexpr uint32_t kMaxFileAlignment = 0x10000;
// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
constexpr uint32_t kReadOnlyData = 0x40000040;

// Little-endian whatever the machine's order. The casts to uint8_t keep bytes from 0x80 up from
// being sign-extended. The range is not checked here, so callers must have made sure that it lies
// inside the data.
uint16_t get16(std::string_view b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t get32(std::string_view b, uint64_t at) { return get16(b, at) | static_cast<uint32_t>(get16(b, at + 2)) << 16; }
void put16(std::string& b, uint64_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, uint64_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v & 0xffff));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Rounds up to a multiple: 0x1234 with alignment 0x200 gives 0x1400, and an exact multiple stays
// as it is. The alignment must not be 0, which parse_pe_headers ensures for the values taken from
// a stub.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

// Where the stub's headers and section data end in the file. A section without data in the file
// (only zero-filled memory) has no place there, whatever its PointerToRawData says.
uint64_t content_end(const PeHeaders& pe) {
  uint64_t end = pe.size_of_headers;
  for (const auto& s : pe.sections) {
    if (s.raw_size > 0) end = std::max<uint64_t>(end, uint64_t{s.raw_offset} + s.raw_size);
  }
  return end;
}

}  // namespace

Result<PeHeaders> parse_pe_headers(std::string_view file) {
  if (file.size() < 0x40 || file.substr(0, 2) != "MZ") return fail("no MZ header");
  PeHeaders pe;
  const uint32_t signature = get32(file, kLfanewOffset);
  if (uint64_t{signature} + 4 + kCoffSize > file.size() || file.substr(signature, 4) != std::string_view("PE\0\0", 4)) {
    return fail("no PE signature at the offset the MZ header gives (" + hex(signature) + ")");
  }
  pe.coff_offset = signature + 4;
  pe.optional_offset = pe.coff_offset + kCoffSize;
  const uint16_t optional_size = get16(file, pe.coff_offset + kSizeOfOptionalHeader);
  const uint16_t section_count = get16(file, pe.coff_offset + kNumberOfSections);
  pe.section_table_offset = pe.optional_offset + optional_size;
  if (uint64_t{pe.section_table_offset} + uint64_t{section_count} * kSectionHeaderSize > file.size()) {
    return fail("the optional header and section table run past the end of the file");
  }
  if (optional_size < 2) return fail("no optional header");
  const uint16_t magic = get16(file, pe.optional_offset);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return fail("unknown optional header magic " + hex(magic));
  pe.pe32_plus = magic == kPe32PlusMagic;
  const uint32_t rva_count_at = pe.pe32_plus ? kRvaCountPe32Plus : kRvaCountPe32;
  if (optional_size < rva_count_at + 4) return fail("the optional header is cut short");
  const uint32_t rva_count = get32(file, pe.optional_offset + rva_count_at);
  if (uint64_t{rva_count_at} + 4 + uint64_t{rva_count} * 8 > optional_size) {
    return fail("the data directories run past the optional header");
  }
  pe.section_alignment = get32(file, pe.optional_offset + kSectionAlignment);
  pe.file_alignment = get32(file, pe.optional_offset + kFileAlignment);
  if (!std::has_single_bit(pe.section_alignment) || !std::has_single_bit(pe.file_alignment)) {
    return fail("alignments that are not powers of two (sections " + hex(pe.section_alignment) + ", file " +
                hex(pe.file_alignment) + ")");
  }
  // Every section of the image is padded to the file alignment, so an alignment beyond what the
  // format allows would make each new section that large.
  if (pe.file_alignment < kMinFileAlignment || pe.file_alignment > kMaxFileAlignment) {
    return fail("a file alignment of " + hex(pe.file_alignment) + ", outside the 512 B to 64 KiB that PE allows");
  }
  if (pe.section_alignment < pe.file_alignment) {
    return fail("a section alignment (" + hex(pe.section_alignment) + ") smaller than the file alignment (" +
                hex(pe.file_alignment) + ")");
  }
  pe.size_of_image = get32(file, pe.optional_offset + kSizeOfImage);
  pe.size_of_headers = get32(file, pe.optional_offset + kSizeOfHeaders);
  pe.checksum = get32(file, pe.optional_offset + kCheckSum);
  if (pe.size_of_headers > file.size()) return fail("SizeOfHeaders runs past the end of the file");
  if (rva_count > kSecurityDirectory) {
    const uint32_t at = pe.optional_offset + rva_count_at + 4 + kSecurityDirectory * 8;
    pe.security_offset = get32(file, at);
    pe.security_size = get32(file, at + 4);
  }
  for (uint32_t i = 0; i < section_count; ++i) {
    const std::string_view h = file.substr(pe.section_table_offset + i * kSectionHeaderSize, kSectionHeaderSize);
    PeSection s;
    s.name = std::string(h.substr(0, std::min(h.substr(0, 8).find('\0'), size_t{8})));
    s.virtual_size = get32(h, 8);
    s.virtual_address = get32(h, 12);
    s.raw_size = get32(h, 16);
    s.raw_offset = get32(h, 20);
    s.characteristics = get32(h, 36);
    if (s.raw_size > 0 && uint64_t{s.raw_offset} + s.raw_size > file.size()) {
      return fail("the data of section " + s.name + " runs past the end of the file");
    }
    pe.sections.push_back(std::move(s));
  }
  return pe;
}

void PeChecksum::add(std::string_view bytes) {
  // Adds with end-around carry: 0xffff + 0x0002 = 0x10001 folds to 0x0001 + 1 = 0x0002, so the sum
  // always fits 16 bits.
  const auto fold = [this](uint16_t word) {
    const uint32_t sum = uint32_t{sum_} + word;
    sum_ = static_cast<uint16_t>((sum & 0xffff) + (sum >> 16));
  };
  size_t i = 0;
  // A byte left over from the previous call is the low half of a word whose high half comes first
  // now. This makes the sum independent of how the image is cut into pieces; an empty piece leaves
  // the byte waiting.
  if (pending_ >= 0 && !bytes.empty()) {
    fold(static_cast<uint16_t>(pending_ | static_cast<uint8_t>(bytes[0]) << 8));
    pending_ = -1;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) fold(get16(bytes, i));
  if (i < bytes.size()) pending_ = static_cast<uint8_t>(bytes[i]);
  length_ += bytes.size();
}

uint32_t PeChecksum::finish() const {
  uint32_t sum = sum_;
  // An odd last byte counts as a word with a zero high byte. It is added to a local copy, so
  // finish leaves the state unchanged.
  if (pending_ >= 0) {
    sum += static_cast<uint32_t>(pending_);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  // The length is added after folding, so the result can exceed 16 bits.
  return static_cast<uint32_t>(sum + length_);
}

Result<UkiLayout> lay_out_uki(std::string_view stub, const std::vector<NewSection>& sections) {
  auto parsed = parse_pe_headers(stub);
  if (!parsed) return fail(std::move(parsed.error()).context("not a PE file"));
  const PeHeaders& pe = *parsed;
  for (const auto& added : sections) {
    for (const auto& s : pe.sections) {
      if (s.name == added.name) return fail("the stub has a " + s.name + " section already");
    }
  }

  // The new section headers go right after the stub's, in the header area's unused bytes.
  const uint64_t table_end = pe.section_table_offset + (pe.sections.size() + sections.size()) * kSectionHeaderSize;
  uint64_t first_data = pe.size_of_headers;
  for (const auto& s : pe.sections) {
    // Sections without file data are passed over, since their offset, often 0, would leave no room
    // at all.
    if (s.raw_size > 0) first_data = std::min<uint64_t>(first_data, s.raw_offset);
  }
  const uint64_t old_table_end = pe.section_table_offset + pe.sections.size() * kSectionHeaderSize;
  // With a table at 0x188, five old and three new headers of 40 bytes end at 0x2c8, which fits
  // before data at 0x400. The bytes to be used must also be zero, because some stubs could keep
  // other data behind their table.
  if (table_end > first_data ||
      stub.substr(old_table_end, table_end - old_table_end).find_first_not_of('\0') != std::string_view::npos) {
    return fail("the stub's header area has no room for " + std::to_string(sections.size()) +
                " more section headers (its section table would end at " + hex(table_end) +
                ", and its headers end at " + hex(first_data) + " or hold data there)");
  }

  const uint64_t stub_end = content_end(pe);
  UkiLayout layout;
  layout.head = std::string(stub.substr(0, stub_end));
  std::string& head = layout.head;
  // The new sections must start above both SizeOfImage and the end of every section, so that they
  // overlap nothing in memory.
  uint64_t virtual_end = pe.size_of_image;
  for (const auto& s : pe.sections) {
    virtual_end = std::max<uint64_t>(virtual_end, uint64_t{s.virtual_address} + s.virtual_size);
  }
  uint64_t next_raw = align_up(stub_end, pe.file_alignment);
  uint64_t next_virtual = align_up(virtual_end, pe.section_alignment);
  uint64_t added_initialized = 0;
  for (const auto& added : sections) {
    if (added.name.empty() || added.name.size() > 8) return fail("section name '" + added.name + "' is not 1 to 8 bytes");
    PeSection s;
    s.name = added.name;
    const uint64_t raw_size = align_up(added.size, pe.file_alignment);
    // Checked before the casts below, which would otherwise cut the values to 32 bits.
    if (next_virtual + added.size > UINT32_MAX || next_raw + raw_size > UINT32_MAX) {
      return fail("the image would exceed 4 GiB with section " + added.name);
    }
    // The virtual size is the exact data size, while the file size is padded: 0x250 bytes with
    // file alignment 0x200 take 0x400 in the file. The exact length can thus still be read from
    // the header.
    s.virtual_size = static_cast<uint32_t>(added.size);
    s.virtual_address = static_cast<uint32_t>(next_virtual);
    s.raw_size = static_cast<uint32_t>(raw_size);
    s.raw_offset = static_cast<uint32_t>(next_raw);
    s.characteristics = kReadOnlyData;
    next_raw += raw_size;
    // File and memory positions advance separately, each by its own alignment. At 0x5000, a
    // section of 0x250 bytes puts the next at 0x6000 when sections align to 0x1000.
    next_virtual = align_up(next_virtual + added.size, pe.section_alignment);
    added_initialized += raw_size;
    layout.added.push_back(std::move(s));
  }
  // Rounding up after the last section can still pass the limit: an end of 0xfffff001 becomes
  // 0x100000000, which SizeOfImage cannot hold.
  if (next_virtual > UINT32_MAX) return fail("the image would exceed 4 GiB");

  for (size_t i = 0; i < layout.added.size(); ++i) {
    const PeSection& s = layout.added[i];
    const uint64_t at = pe.section_table_offset + (pe.sections.size() + i) * kSectionHeaderSize;
    // The fields not written below, bytes 24 to 35 and the rest of a short name, must be zero. The
    // header lies within `head`, as the table was found to end before the stub's first data.
    head.replace(at, kSectionHeaderSize, kSectionHeaderSize, '\0');
    head.replace(at, s.name.size(), s.name);
    put32(head, at + 8, s.virtual_size);
    put32(head, at + 12, s.virtual_address);
    put32(head, at + 16, s.raw_size);
    put32(head, at + 20, s.raw_offset);
    put32(head, at + 36, s.characteristics);
  }
  put16(head, pe.coff_offset + kNumberOfSections, static_cast<uint16_t>(pe.sections.size() + sections.size()));
  // Only the bytes before stub_end are kept, so a symbol table from there on is gone and the
  // header must not point to it.
  if (get32(head, pe.coff_offset + kPointerToSymbolTable) >= stub_end) {
    put32(head, pe.coff_offset + kPointerToSymbolTable, 0);
    put32(head, pe.coff_offset + kNumberOfSymbols, 0);
  }
  const uint32_t opt = pe.optional_offset;
  // Added in 64 bits and capped at UINT32_MAX, so a large total does not wrap to a small one.
  const uint64_t initialized = get32(head, opt + kSizeOfInitializedData) + added_initialized;
  put32(head, opt + kSizeOfInitializedData, static_cast<uint32_t>(std::min<uint64_t>(initialized, UINT32_MAX)));
  put32(head, opt + kSizeOfImage, static_cast<uint32_t>(next_virtual));
  // The checksum is defined over the image with this field as zero, so it can be written only
  // after the whole image has been summed.
  put32(head, opt + kCheckSum, 0);
  if (pe.security_offset != 0 || pe.security_size != 0) {
    // The stub's signature, if it had one, does not cover the new image.
    const uint32_t at = opt + (pe.pe32_plus ? kRvaCountPe32Plus : kRvaCountPe32) + 4 + kSecurityDirectory * 8;
    put32(head, at, 0);
    put32(head, at + 4, 0);
  }
  // The padding brings the head to exactly the first new section's file offset, so that data can
  // follow directly.
  head.resize(align_up(stub_end, pe.file_alignment), '\0');
  // Includes the padding after the last section, so the data of each section must be filled up to
  // its raw_size.
  layout.file_size = next_raw;
  layout.checksum_offset = opt + kCheckSum;
  return layout;
}

}  // namespace tovrel
