#pragma once
// The headers of an ELF file of either class in this machine's byte order: the file header, the
// section headers with their names and the program headers. Bytes come through a callback, so
// the init reads module files piecewise and the generator reads programs from memory. Nothing in
// the file is trusted: a table or string that lies outside the file makes the read fail.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::elf {

// Reads `size` bytes at `offset`; nothing when the file is shorter or cannot be read.
using ReadAt = std::function<std::optional<std::string>(uint64_t offset, uint64_t size)>;

// A ReadAt over bytes in memory; the bytes must outlive it.
ReadAt read_from_memory(std::string_view bytes);

struct Header {
  unsigned char elf_class = 0;  // ELFCLASS32 or ELFCLASS64
  uint16_t type = 0;            // ET_*
  uint16_t machine = 0;         // EM_*
  uint64_t phoff = 0;
  uint64_t shoff = 0;
  uint16_t phentsize = 0;
  uint16_t phnum = 0;
  uint16_t shentsize = 0;
  uint16_t shnum = 0;
  uint16_t shstrndx = 0;
};

struct Section {
  std::string name;  // from the section name table; empty when its offset lies outside the table
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t align = 0;  // sh_addralign
};

struct Segment {
  uint32_t type = 0;  // PT_*
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t filesz = 0;
};

// The file header; nothing when the bytes do not start with an ELF identification of a known
// class in this machine's byte order.
std::optional<Header> read_header(const ReadAt& read_at);

// Every section header, named; nothing when their entry size does not match the class, the name
// table's index is out of range or a table lies outside the file.
std::optional<std::vector<Section>> read_sections(const ReadAt& read_at, const Header& header);

// Every program header; nothing when their entry size does not match the class or the table lies
// outside the file. A file without program headers has none.
std::optional<std::vector<Segment>> read_segments(const ReadAt& read_at, const Header& header);

// One record of a note section: its owner's name (up to its NUL), its type and its descriptor.
struct Note {
  std::string owner;
  uint32_t type = 0;
  std::string desc;
};

// The records of a note section's bytes. Each is a 12-byte header (the name's size with its NUL,
// the descriptor's size, the type), then the name and the descriptor, each padded to `align`
// bytes: 4, or 8 as some 64-bit sections are aligned (any other alignment counts as 4). Nothing
// when a record runs past the end of the bytes.
std::optional<std::vector<Note>> parse_notes(std::string_view bytes, uint64_t align);

}  // namespace tovrel::elf
