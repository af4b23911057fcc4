/*
 * Reads ELF headers and note records. read_header comes first: it picks the 32-bit or 64-bit
 * layout from the identification bytes and widens the fields into one Header, which read_sections
 * and read_segments need to find their tables and to choose the same layout again. The templates
 * hold the logic that both classes share. parse_notes stands apart and works on bytes already in
 * memory. A failed read or a mismatch gives an empty optional, without partial results.
 */
#include "formats/elf_file.h"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tovrel::elf {
namespace {

// The size is checked although it was asked for, since the copy relies on it and the callback may
// be supplied by a caller.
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
  // Widened before multiplying. With a 16-bit count and 64-byte entries the table stays below 4
  // MiB, whatever the file claims.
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
  // The index test also refuses a file with no sections, since 0 >= 0 holds, so
  // raw[header.shstrndx] below exists.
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
    sections.push_back(Section{std::move(name), s.sh_type, s.sh_offset, s.sh_size, s.sh_addralign});
  }
  return sections;
}

template <typename Phdr>
std::optional<std::vector<Segment>> segments_of(const ReadAt& read_at, const Header& header) {
  // Must come before the entry size test: object files without program headers commonly have an
  // entry size of 0.
  if (header.phnum == 0) return std::vector<Segment>{};
  if (header.phentsize != sizeof(Phdr)) return std::nullopt;
  const auto table = read_table(read_at, header.phoff, header.phnum, sizeof(Phdr));
  if (!table) return std::nullopt;
  std::vector<Segment> segments;
  segments.reserve(header.phnum);
  for (size_t i = 0; i < header.phnum; ++i) {
    Phdr p;
    std::memcpy(&p, table->data() + i * sizeof(Phdr), sizeof(Phdr));
    segments.push_back(Segment{p.p_type, p.p_offset, p.p_vaddr, p.p_filesz});
  }
  return segments;
}

}  // namespace

ReadAt read_from_memory(std::string_view bytes) {
  return [bytes](uint64_t offset, uint64_t size) -> std::optional<std::string> {
    // Written as a subtraction because offset + size could wrap around in 64 bits; the first test
    // keeps the subtraction from going below zero.
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    return std::string(bytes.substr(offset, size));
  };
}

std::optional<Header> read_header(const ReadAt& read_at) {
  const auto ident = read_at(0, EI_NIDENT);
  if (!ident || ident->size() != EI_NIDENT || ident->compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  // The structures are copied without swapping bytes, so a file in the other byte order would give
  // wrong numbers.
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
  return header.elf_class == ELFCLASS64 ? sections_of<Elf64_Shdr>(read_at, header)
                                        : sections_of<Elf32_Shdr>(read_at, header);
}

std::optional<std::vector<Segment>> read_segments(const ReadAt& read_at, const Header& header) {
  return header.elf_class == ELFCLASS64 ? segments_of<Elf64_Phdr>(read_at, header)
                                        : segments_of<Elf32_Phdr>(read_at, header);
}

// With 4-byte padding, a name of 4 bytes and a descriptor of 20 make a record of 12 + 4 + 20 = 36
// bytes.
std::optional<std::vector<Note>> parse_notes(std::string_view bytes, uint64_t align) {
  const uint64_t unit = align == 8 ? 8 : 4;
  const auto padded = [&](uint64_t size) { return (size + unit - 1) / unit * unit; };
  std::vector<Note> notes;
  for (uint64_t at = 0; at < bytes.size();) {
    // Fewer than 12 bytes left over fail the whole parse, even after good records. Every pass
    // moves on by at least 12, so the loop ends.
    if (bytes.size() - at < 12) return std::nullopt;
    uint32_t sizes[3];
    std::memcpy(sizes, bytes.data() + at, sizeof(sizes));
    at += 12;
    // 32-bit sizes cannot overflow the 64-bit sums below.
    const uint64_t name_size = sizes[0], desc_size = sizes[1];
    // The name has to fit with its padding, since the descriptor follows it; the descriptor has to
    // fit only by its bare size.
    if (padded(name_size) > bytes.size() - at) return std::nullopt;
    std::string_view name = bytes.substr(at, name_size);
    name = name.substr(0, name.find('\0'));
    at += padded(name_size);
    if (desc_size > bytes.size() - at) return std::nullopt;
    notes.push_back(Note{std::string(name), sizes[2], std::string(bytes.substr(at, desc_size))});
    // The last record's padding may be cut off at the section's end.
    at += std::min<uint64_t>(padded(desc_size), bytes.size() - at);
  }
  return notes;
}

}  // namespace tovrel::elf
