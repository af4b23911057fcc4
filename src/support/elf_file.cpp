/*
 * Reads the headers, section table and segment table of ELF files through a ReadAt callback, so
 * the same code serves any source of bytes. read_header comes first: it checks the identification
 * bytes and picks the 32-bit or 64-bit layout, and the Header it returns steers read_sections and
 * read_segments. Templates over the elf.h structs do the work for both classes, and anything
 * missing, short or inconsistent gives nullopt.
 */
#include "support/elf_file.h"

#include <elf.h>

#include <bit>
#include <cstring>

namespace tovrel::elf {
namespace {

// T must be trivially copyable. The bytes are copied into a T rather than cast in place, since
// string data need not be aligned for it.
template <typename T>
std::optional<T> read_struct(const ReadAt& read_at, uint64_t offset) {
  const auto bytes = read_at(offset, sizeof(T));
  if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes->data(), sizeof(T));
  return value;
}

// A table of `count` records of `entry_size` bytes at `offset`, read whole.
std::optional<std::string> read_table(const ReadAt& read_at, uint64_t offset, uint16_t count, size_t entry_size) {
  // Widened to 64 bits before multiplying: 65535 records of 64 bytes make 4194240, which a 16-bit
  // count could not hold.
  const uint64_t size = uint64_t{count} * entry_size;
  auto table = read_at(offset, size);
  if (!table || table->size() != size) return std::nullopt;
  return table;
}

template <typename Ehdr>
std::optional<Header> header_of(const ReadAt& read_at, unsigned char elf_class) {
  const auto e = read_struct<Ehdr>(read_at, 0);
  if (!e) return std::nullopt;
  return Header{elf_class,    e->e_type,  e->e_machine,   e->e_phoff, e->e_shoff,   e->e_phentsize,
                e->e_phnum,   e->e_shentsize, e->e_shnum, e->e_shstrndx};
}

template <typename Shdr>
std::optional<std::vector<Section>> sections_of(const ReadAt& read_at, const Header& header) {
  // The index check also rejects a count of 0, so raw[header.shstrndx] below is always in range. A
  // file without section headers therefore gives nullopt, not an empty list.
  if (header.shentsize != sizeof(Shdr) || header.shstrndx >= header.shnum) return std::nullopt;
  const auto table = read_table(read_at, header.shoff, header.shnum, sizeof(Shdr));
  if (!table) return std::nullopt;
  std::vector<Shdr> raw(header.shnum);
  std::memcpy(raw.data(), table->data(), table->size());
  const Shdr& names_header = raw[header.shstrndx];
  const auto names = read_at(names_header.sh_offset, names_header.sh_size);
  if (!names || names->size() != names_header.sh_size) return std::nullopt;
  std::vector<Section> sections;
  sections.reserve(raw.size());
  for (const Shdr& s : raw) {
    // c_str() ends every name, even one running to the table's end without its NUL.
    std::string name = s.sh_name < names->size() ? std::string(names->c_str() + s.sh_name) : std::string();
    sections.push_back(Section{std::move(name), s.sh_type, s.sh_offset, s.sh_size});
  }
  return sections;
}

template <typename Phdr>
std::optional<std::vector<Segment>> segments_of(const ReadAt& read_at, const Header& header) {
  // No segments is a valid answer, tested before the entry size, which then does not matter.
  if (header.phnum == 0) return std::vector<Segment>{};
  if (header.phentsize != sizeof(Phdr)) return std::nullopt;
  const auto table = read_table(read_at, header.phoff, header.phnum, sizeof(Phdr));
  if (!table) return std::nullopt;
  std::vector<Segment> segments;
  segments.reserve(header.phnum);
  for (size_t i = 0; i < header.phnum; ++i) {
    Phdr p;
    std::memcpy(&p, table->data() + i * sizeof(Phdr), sizeof(Phdr));
    // Takes the size in the file, not the size in memory, which can be larger where a segment ends
    // in zero-filled data.
    segments.push_back(Segment{p.p_type, p.p_offset, p.p_vaddr, p.p_filesz});
  }
  return segments;
}

}  // namespace

ReadAt read_from_memory(std::string_view bytes) {
  // The lambda holds a view, so the memory must outlive the returned callback. Subtracting avoids
  // overflow in offset + size: with 100 bytes, a read of 8 at offset 96 fails because 8 exceeds
  // the remaining 4.
  return [bytes](uint64_t offset, uint64_t size) -> std::optional<std::string> {
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    return std::string(bytes.substr(offset, size));
  };
}

std::optional<Header> read_header(const ReadAt& read_at) {
  const auto ident = read_at(0, EI_NIDENT);
  if (!ident || ident->size() != EI_NIDENT || ident->compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  // Fields are later copied without swapping bytes, so a file of the other byte order has to be
  // turned away here.
  const unsigned char native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (static_cast<unsigned char>((*ident)[EI_DATA]) != native) return std::nullopt;
  switch ((*ident)[EI_CLASS]) {
    case ELFCLASS64:
      return header_of<Elf64_Ehdr>(read_at, ELFCLASS64);
    case ELFCLASS32:
      return header_of<Elf32_Ehdr>(read_at, ELFCLASS32);
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<Section>> read_sections(const ReadAt& read_at, const Header& header) {
  // Any class other than ELFCLASS64 is read as 32-bit; read_header yields no others.
  return header.elf_class == ELFCLASS64 ? sections_of<Elf64_Shdr>(read_at, header)
                                        : sections_of<Elf32_Shdr>(read_at, header);
}

std::optional<std::vector<Segment>> read_segments(const ReadAt& read_at, const Header& header) {
  return header.elf_class == ELFCLASS64 ? segments_of<Elf64_Phdr>(read_at, header)
                                        : segments_of<Elf32_Phdr>(read_at, header);
}

}  // namespace tovrel::elf
