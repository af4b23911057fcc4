#pragma once
// The PE/COFF layout of an EFI stub and of the unified kernel image made from it: the stub's own
// sections kept where they are, new sections appended after them in the file and in memory.
//
// PE/COFF: the DOS header's e_lfanew (a 32-bit offset at 0x3c) points at "PE\0\0"; the COFF file
// header follows (20 bytes), then the optional header (PE32 or PE32+, SizeOfOptionalHeader bytes),
// then the section table, 40 bytes a section. Every number is little-endian.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.h"

namespace tovrel {

struct PeSection {
  std::string name;  // up to 8 bytes, without the padding NULs
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;    // SizeOfRawData: the bytes in the file, a multiple of the file alignment
  uint32_t raw_offset = 0;  // PointerToRawData
  uint32_t characteristics = 0;
};

// What the writer needs to know of a PE file; offsets are from the file's start.
struct PeHeaders {
  uint32_t coff_offset = 0;           // of the COFF file header, after "PE\0\0"
  uint32_t optional_offset = 0;       // of the optional header
  uint32_t section_table_offset = 0;  // of the first section header
  bool pe32_plus = false;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t checksum = 0;
  uint32_t security_offset = 0;  // the certificate table (data directory 4), 0 when there is none
  uint32_t security_size = 0;
  std::vector<PeSection> sections;  // in table order
};

// The headers of a PE file, checked: the magic numbers, alignments that are powers of two (the
// file's from 512 B to 64 KiB, the sections' no smaller), and the section table and every
// section's data inside the file (a section with no data in the file has no place in it). The
// error says what is wrong.
Result<PeHeaders> parse_pe_headers(std::string_view file);

// The PE checksum (the optional header's CheckSum) of bytes fed in file order: 16-bit words added
// with the carry folded back in, the file's length added at the end. The checksum field itself
// counts as zero, so it must be zero in the bytes fed.
class PeChecksum {
 public:
  void add(std::string_view bytes);
  uint32_t finish() const;

 private:
  uint16_t sum_ = 0;
  uint64_t length_ = 0;
  int pending_ = -1;  // the first byte of a word whose second byte has not come yet
};

// A section to add: its name (at most 8 bytes) and the size of its data.
struct NewSection {
  std::string name;
  uint64_t size = 0;
};

// The unified image's layout: `head` is the stub's headers and sections with the new section
// headers in place and its CheckSum zero, padded to where the first new section's data starts;
// `added` are the new sections in order, each's data at raw_offset, padded with zeros to
// raw_size; the next starts right after, so the file has no gaps. `checksum_offset` is where
// the CheckSum field lies.
struct UkiLayout {
  std::string head;
  std::vector<PeSection> added;
  uint64_t file_size = 0;
  uint32_t checksum_offset = 0;
};

// Appends `sections` (each of initialized, read-only data) after the stub's: in the file after the
// last byte of the stub's sections, at its file alignment; in memory after the stub's image end, at
// its section alignment. SizeOfImage, SizeOfInitializedData and NumberOfSections are updated; a
// certificate table (a signed stub) and a symbol table after the sections are dropped. Fails when
// the stub is no PE file, already has a section of one of the names, its header area has no
// room for the new section headers, or the image would exceed 4 GiB.
Result<UkiLayout> lay_out_uki(std::string_view stub, const std::vector<NewSection>& sections);

}  // namespace tovrel
