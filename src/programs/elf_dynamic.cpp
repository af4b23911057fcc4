/*
 * Turns the bytes of an ELF file into a DynamicInfo by walking its program headers. The PT_DYNAMIC
 * segment is decoded into class-independent entries. Those entries give the string table's virtual
 * address, which is mapped back to a file offset before any name is read. Names are copied out, so
 * the result doesn't refer to the input. The last two functions supply the class and machine that
 * a caller compares a parsed file with, and the words to report a mismatch.
 */
#include "programs/elf_dynamic.h"

#include <elf.h>

#include <cstring>

#include "support/elf_file.h"

namespace tovrel {
namespace {

// Dynamic entries: (tag, value) pairs of the class's word size, ended by DT_NULL.
struct DynamicEntry {
  int64_t tag;
  uint64_t value;
};

template <typename Dyn>
std::vector<DynamicEntry> dynamic_entries(const std::string& bytes) {
  // Reads stop at DT_NULL or at the last whole entry: 40 bytes of 16-byte Elf64_Dyn give at most
  // two. The memcpy is needed because the buffer promises no alignment for Dyn.
  std::vector<DynamicEntry> entries;
  for (size_t at = 0; at + sizeof(Dyn) <= bytes.size(); at += sizeof(Dyn)) {
    Dyn d;
    std::memcpy(&d, bytes.data() + at, sizeof(Dyn));
    if (d.d_tag == DT_NULL) break;
    entries.push_back(DynamicEntry{static_cast<int64_t>(d.d_tag), static_cast<uint64_t>(d.d_un.d_val)});
  }
  return entries;
}

// The file offset of a virtual address, through the PT_LOAD segment that maps it from the file.
std::optional<uint64_t> file_offset(const std::vector<elf::Segment>& segments, uint64_t address) {
  for (const auto& s : segments) {
    // Comparing the difference with filesz avoids an overflow in vaddr + filesz. With vaddr
    // 0x1000, offset 0x400 and filesz 0x200, address 0x1080 gives 0x480.
    if (s.type == PT_LOAD && address >= s.vaddr && address - s.vaddr < s.filesz) return s.offset + (address - s.vaddr);
  }
  return std::nullopt;
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    // Without a colon this is the whole rest, and the clamped remove_prefix below then empties the
    // list. "/a::/b" gives "/a" and "/b".
    const size_t colon = std::min(list.find(':'), list.size());
    if (colon > 0) parts.emplace_back(list.substr(0, colon));
    list.remove_prefix(std::min(colon + 1, list.size()));
  }
  return parts;
}

}  // namespace

Result<DynamicInfo> parse_dynamic(std::string_view elf) {
  const elf::ReadAt read_at = elf::read_from_memory(elf);
  const auto header = elf::read_header(read_at);
  if (!header) return fail("not an ELF file of this machine's byte order");
  const auto segments = elf::read_segments(read_at, *header);
  if (!segments) return fail("its program headers lie outside the file");

  DynamicInfo info;
  info.elf_class = header->elf_class;
  info.machine = header->machine;
  std::optional<elf::Segment> dynamic;
  for (const auto& s : *segments) {
    if (s.type == PT_INTERP) {
      const auto bytes = read_at(s.offset, s.filesz);
      if (!bytes) return fail("its PT_INTERP lies outside the file");
      // c_str() cuts the path at its first NUL; without one, the whole segment is taken.
      info.interpreter = std::string(bytes->c_str());
    } else if (s.type == PT_DYNAMIC) {
      dynamic = s;
    }
  }
  if (!dynamic) return info;

  const auto bytes = read_at(dynamic->offset, dynamic->filesz);
  if (!bytes) return fail("its dynamic section lies outside the file");
  const auto entries = header->elf_class == ELFCLASS64 ? dynamic_entries<Elf64_Dyn>(*bytes)
                                                       : dynamic_entries<Elf32_Dyn>(*bytes);
  // The table's address and size are gathered in a pass of their own, as they may follow the
  // entries that need them.
  std::optional<uint64_t> strtab;
  uint64_t strsz = 0;
  for (const auto& e : entries) {
    if (e.tag == DT_STRTAB) strtab = e.value;
    if (e.tag == DT_STRSZ) strsz = e.value;
  }
  bool names_wanted = false;
  for (const auto& e : entries) names_wanted |= e.tag == DT_NEEDED || e.tag == DT_RPATH || e.tag == DT_RUNPATH;
  // An object that names nothing is accepted even without a string table.
  if (!names_wanted) return info;
  if (!strtab) return fail("its dynamic section has no string table");
  // DT_STRTAB holds a virtual address, not a file offset.
  const auto strtab_offset = file_offset(*segments, *strtab);
  if (!strtab_offset) return fail("its dynamic string table is not loaded from the file");
  const auto strings = read_at(*strtab_offset, strsz);
  if (!strings) return fail("its dynamic string table lies outside the file");

  for (const auto& e : entries) {
    if (e.tag != DT_NEEDED && e.tag != DT_RPATH && e.tag != DT_RUNPATH) continue;
    // Values are offsets into the table: in "\0libc.so.6\0", value 1 names "libc.so.6". The NUL
    // must lie inside the table too.
    if (e.value >= strings->size()) return fail("a name in its dynamic section lies outside the string table");
    const std::string_view rest = std::string_view(*strings).substr(e.value);
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return fail("a name in its dynamic section runs past the string table");
    const std::string_view name = rest.substr(0, nul);
    if (e.tag == DT_NEEDED) {
      info.needed.emplace_back(name);
    } else {
      auto& list = e.tag == DT_RPATH ? info.rpath : info.runpath;
      for (auto& dir : split_path_list(name)) list.push_back(std::move(dir));
    }
  }
  return info;
}

std::string machine_name(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "i386";
    case EM_AARCH64:
      return "aarch64";
    case EM_ARM:
      return "arm";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390";
    default:
      return "machine " + std::to_string(machine);
  }
}

ElfTarget native_elf_target() {
  // The class is kept apart from the machine because one machine number can serve both: EM_RISCV
  // covers 32-bit and 64-bit programs.
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__x86_64__)
  return {kClass, EM_X86_64};
#elif defined(__i386__)
  return {kClass, EM_386};
#elif defined(__aarch64__)
  return {kClass, EM_AARCH64};
#elif defined(__arm__)
  return {kClass, EM_ARM};
#elif defined(__riscv)
  return {kClass, EM_RISCV};
#elif defined(__powerpc64__)
  return {kClass, EM_PPC64};
#elif defined(__s390x__)
  return {kClass, EM_S390};
#else
#error "tovrel does not know this machine's ELF number"
#endif
}

}  // namespace tovrel
