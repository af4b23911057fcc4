/*
 * Reads a kernel module's dependencies, aliases and firmware names from the .modinfo section of
 * its ELF file. read_modinfo checks the identification bytes and picks the 32-bit or 64-bit
 * layout, read_sections walks the section table to .modinfo, and parse_entries splits its strings
 * into a ModuleInfo. All bytes come through the caller's ReadAt, so only the needed ranges are
 * read; parse_modinfo supplies one over a buffer in memory. Module names are brought to one
 * spelling by module_name_of_path.
 */
#include "init/modinfo.h"

#include <elf.h>

#include <bit>
#include <cstring>

namespace tovrel::init {
namespace {

template <typename T>
std::optional<T> read_struct(const ReadAt& read_at, uint64_t offset) {
  // A short read counts as a failure, so the copy below never runs past the bytes. memcpy is used
  // because the string's data need not be aligned for T.
  const auto bytes = read_at(offset, sizeof(T));
  if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes->data(), sizeof(T));
  return value;
}

std::vector<std::string> split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    // Runs of separators are skipped, so no part is ever empty: "a,,b" split at "," gives "a" and
    // "b".
    const size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = std::min(text.find_first_of(separators), text.size());
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return parts;
}

// softdep=: "pre: a b post: c", either part optional, in either order.
void add_soft_dependencies(std::string_view value, ModuleInfo& info) {
  // Words before the first "pre:" or "post:" have no list to go to and are dropped.
  std::vector<std::string>* target = nullptr;
  for (auto& word : split(value, " \t")) {
    if (word == "pre:") {
      target = &info.soft_pre;
    } else if (word == "post:") {
      target = &info.soft_post;
    } else if (target) {
      target->push_back(std::move(word));
    }
  }
}

ModuleInfo parse_entries(std::string_view section) {
  ModuleInfo info;
  // Entries are "key=value" strings, each ended by NUL; the linker may pad between them.
  for (const auto& entry : split(section, std::string_view("\0", 1))) {
    // Only the first '=' divides the entry, so a value may hold more of them.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = std::string_view(entry).substr(0, equals);
    const std::string_view value = std::string_view(entry).substr(equals + 1);
    if (key == "depends") {
      for (auto& name : split(value, ",")) info.depends.push_back(module_name_of_path(name));
    } else if (key == "softdep") {
      add_soft_dependencies(value, info);
    } else if (key == "alias") {
      info.aliases.emplace_back(value);
    } else if (key == "firmware") {
      info.firmware.emplace_back(value);
    }
  }
  return info;
}

template <typename Ehdr, typename Shdr>
std::optional<ModuleInfo> read_sections(const ReadAt& read_at) {
  const auto header = read_struct<Ehdr>(read_at, 0);
  // section() steps through the table by sizeof(Shdr), so the file's entry size must be the same.
  // The index check also rejects a file with no sections, as any index is >= 0.
  if (!header || header->e_shentsize != sizeof(Shdr) || header->e_shstrndx >= header->e_shnum) return std::nullopt;
  const auto table = read_at(header->e_shoff, uint64_t{header->e_shnum} * sizeof(Shdr));
  if (!table || table->size() != uint64_t{header->e_shnum} * sizeof(Shdr)) return std::nullopt;
  auto section = [&](size_t index) {
    Shdr s;
    std::memcpy(&s, table->data() + index * sizeof(Shdr), sizeof(Shdr));
    return s;
  };
  const Shdr names_header = section(header->e_shstrndx);
  const auto names = read_at(names_header.sh_offset, names_header.sh_size);
  if (!names || names->size() != names_header.sh_size) return std::nullopt;
  constexpr std::string_view kModinfo = ".modinfo";
  for (size_t i = 0; i < header->e_shnum; ++i) {
    const Shdr s = section(i);
    // The name offset comes from the file and must lie inside the name table. A name that lacks
    // its NUL at the table's end still stops at the one c_str() adds. A NOBITS section has no
    // bytes in the file to read.
    if (s.sh_name >= names->size() || s.sh_type == SHT_NOBITS) continue;
    if (std::string_view(names->c_str() + s.sh_name) != kModinfo) continue;
    const auto bytes = read_at(s.sh_offset, s.sh_size);
    if (!bytes || bytes->size() != s.sh_size) return std::nullopt;
    return parse_entries(*bytes);
  }
  // A readable ELF file without .modinfo gives an empty ModuleInfo; nullopt is kept for files that
  // cannot be read as ELF.
  return ModuleInfo{};
}

}  // namespace

std::optional<ModuleInfo> read_modinfo(const ReadAt& read_at) {
  const auto ident = read_at(0, EI_NIDENT);
  if (!ident || ident->size() != EI_NIDENT || ident->compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  // The headers are copied into native structs with no byte swapping, so a file of the other byte
  // order is refused.
  const unsigned char native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (static_cast<unsigned char>((*ident)[EI_DATA]) != native) return std::nullopt;
  switch ((*ident)[EI_CLASS]) {
    case ELFCLASS64:
      return read_sections<Elf64_Ehdr, Elf64_Shdr>(read_at);
    case ELFCLASS32:
      return read_sections<Elf32_Ehdr, Elf32_Shdr>(read_at);
    default:
      return std::nullopt;
  }
}

std::optional<ModuleInfo> parse_modinfo(std::string_view elf) {
  return read_modinfo([elf](uint64_t offset, uint64_t size) -> std::optional<std::string> {
    // Compared by subtraction because offset + size could wrap around. With 100 bytes, offset 90
    // and size 20, 20 > 10 refuses the read.
    if (offset > elf.size() || size > elf.size() - offset) return std::nullopt;
    return std::string(elf.substr(offset, size));
  });
}

// Without a slash, find_last_of gives npos, and npos + 1 is 0, so the whole text is the name.
// "kernel/fs/foo-bar.ko.xz" becomes "foo_bar", and a bare "foo-bar" gives the same.
std::string module_name_of_path(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  for (std::string_view suffix : {".gz", ".xz", ".zst"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (name.ends_with(".ko")) name.remove_suffix(3);
  std::string result(name);
  for (char& c : result) {
    if (c == '-') c = '_';
  }
  return result;
}

}  // namespace tovrel::init
