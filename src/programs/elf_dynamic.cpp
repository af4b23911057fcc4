/*
 * Extracts the loader's view of an ELF image held in memory. parse_dynamic takes the interpreter
 * and the dynamic segment from the program headers, widens the dynamic entries of either class to
 * one form, and finds the tables they point at by mapping virtual addresses back to file offsets.
 * The string table has to be read first, since the library names, search paths and both version
 * tables hold only offsets into it. The two version walkers then follow their linked records under
 * a budget. machine_name and native_elf_target serve callers that compare the result with the
 * running build.
 */
#include "programs/elf_dynamic.h"

#include <elf.h>

#include <cstring>

#include "formats/elf_file.h"

namespace tovrel {
namespace {

// Dynamic entries: (tag, value) pairs of the class's word size, ended by DT_NULL.
struct DynamicEntry {
  // Signed, as d_tag is in both classes, so a 32-bit tag keeps its sign when widened.
  int64_t tag;
  // A virtual address, a string table offset, a size or a count, depending on the tag.
  uint64_t value;
};

// Steps by the entry size of the class, 16 bytes for Elf64_Dyn and 8 for Elf32_Dyn. A missing
// DT_NULL is tolerated: the walk then ends with the bytes, and a partial entry at the end is
// ignored, so 40 bytes hold at most two 64-bit entries.
template <typename Dyn>
std::vector<DynamicEntry> dynamic_entries(const std::string& bytes) {
  std::vector<DynamicEntry> entries;
  for (size_t at = 0; at + sizeof(Dyn) <= bytes.size(); at += sizeof(Dyn)) {
    Dyn d;
    // Copied out because the buffer need not be aligned for Dyn.
    std::memcpy(&d, bytes.data() + at, sizeof(Dyn));
    if (d.d_tag == DT_NULL) break;
    entries.push_back(DynamicEntry{static_cast<int64_t>(d.d_tag), static_cast<uint64_t>(d.d_un.d_val)});
  }
  return entries;
}

// The file offset of a virtual address, through the PT_LOAD segment that maps it from the file.
std::optional<uint64_t> file_offset(const std::vector<elf::Segment>& segments, uint64_t address) {
  for (const auto& s : segments) {
    // Bounded by filesz, as memory beyond it is zero-filled and has no bytes in the file.
    // Subtracting first avoids an overflow in vaddr + filesz. With vaddr 0x1000, offset 0x200 and
    // filesz 0x500, address 0x1100 gives 0x300 and 0x1500 gives nothing.
    if (s.type == PT_LOAD && address >= s.vaddr && address - s.vaddr < s.filesz) return s.offset + (address - s.vaddr);
  }
  return std::nullopt;
}

// The name at `offset` in the dynamic string table, up to its NUL.
Result<std::string_view> string_at(std::string_view strings, uint64_t offset) {
  // The result is a view into `strings`, so callers copy what they keep. An empty table has no
  // valid offset, not even 0.
  if (offset >= strings.size()) return fail("a name in its dynamic section lies outside the string table");
  const std::string_view rest = strings.substr(offset);
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return fail("a name in its dynamic section runs past the string table");
  return rest.substr(0, nul);
}

// Gives a whole record or nothing; a short read is not padded. T must be trivially copyable.
template <typename T>
std::optional<T> record_at(const elf::ReadAt& read_at, uint64_t offset) {
  const auto bytes = read_at(offset, sizeof(T));
  if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes->data(), sizeof(T));
  return value;
}

// Version tables are chains of records linked by byte offsets from each record, the same layout
// in both classes. A chain holds at most `count` records (DT_VERNEEDNUM, DT_VERDEFNUM, vn_cnt),
// and no more records are read in all than distinct ones could fit in the file, so a table whose
// links loop ends.
// Elf64_Verneed: vn_version, vn_cnt, vn_file, vn_aux, vn_next; Elf64_Vernaux: vna_hash,
// vna_flags, vna_other, vna_name, vna_next.
Result<std::vector<VersionNeed>> version_needs(const elf::ReadAt& read_at, uint64_t offset, uint64_t count,
                                               std::string_view strings, uint64_t file_size) {
  std::vector<VersionNeed> needs;
  // One budget covers both record kinds, which are 16 bytes each: a file of 1600 bytes allows 100
  // reads in all. `count` comes from the file and could be far larger.
  uint64_t budget = file_size / sizeof(Elf64_Vernaux);
  for (uint64_t i = 0; i < count; ++i) {
    if (budget-- == 0) return fail("its version needs loop");
    const auto need = record_at<Elf64_Verneed>(read_at, offset);
    if (!need) return fail("its version needs lie outside the file");
    auto file = string_at(strings, need->vn_file);
    if (!file) return fail(std::move(file.error()));
    // Links count from the start of the record that holds them. A need at 0x400 with vn_aux 16 has
    // its first Vernaux at 0x410, and a vna_next of 16 there leads to 0x420.
    uint64_t aux_offset = offset + need->vn_aux;
    for (uint16_t j = 0; j < need->vn_cnt; ++j) {
      if (budget-- == 0) return fail("its version needs loop");
      const auto aux = record_at<Elf64_Vernaux>(read_at, aux_offset);
      if (!aux) return fail("its version needs lie outside the file");
      auto name = string_at(strings, aux->vna_name);
      if (!name) return fail(std::move(name.error()));
      needs.push_back(VersionNeed{std::string(*file), std::string(*name), (aux->vna_flags & VER_FLG_WEAK) != 0});
      // A zero link ends the chain even when vn_cnt promises more; following it would read the
      // same record again.
      if (aux->vna_next == 0) break;
      aux_offset += aux->vna_next;
    }
    if (need->vn_next == 0) break;
    offset += need->vn_next;
  }
  return needs;
}

// Elf64_Verdef: vd_version, vd_flags, vd_ndx, vd_cnt, vd_hash, vd_aux, vd_next; its first
// Elf64_Verdaux (vda_name, vda_next) names the version, the others the versions it follows.
Result<std::vector<std::string>> version_defs(const elf::ReadAt& read_at, uint64_t offset, uint64_t count,
                                              std::string_view strings, uint64_t file_size) {
  std::vector<std::string> defs;
  // Counts the 20-byte Verdef records only, as at most one Verdaux is read for each.
  uint64_t budget = file_size / sizeof(Elf64_Verdef);
  for (uint64_t i = 0; i < count; ++i) {
    if (budget-- == 0) return fail("its version definitions loop");
    const auto def = record_at<Elf64_Verdef>(read_at, offset);
    if (!def) return fail("its version definitions lie outside the file");
    // A definition without a Verdaux has no name and adds nothing, but the chain goes on past it.
    if (def->vd_cnt > 0) {
      const auto aux = record_at<Elf64_Verdaux>(read_at, offset + def->vd_aux);
      if (!aux) return fail("its version definitions lie outside the file");
      auto name = string_at(strings, aux->vda_name);
      if (!name) return fail(std::move(name.error()));
      defs.emplace_back(*name);
    }
    if (def->vd_next == 0) break;
    offset += def->vd_next;
  }
  return defs;
}

// "/a::/b" gives "/a" and "/b": the second colon is found at position 0, so no piece is added
// there.
std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const size_t colon = std::min(list.find(':'), list.size());
    if (colon > 0) parts.emplace_back(list.substr(0, colon));
    // The last piece has no colon after it, so the step is capped at what is left; remove_prefix
    // must not go past the end.
    list.remove_prefix(std::min(colon + 1, list.size()));
  }
  return parts;
}

}  // namespace

// Goes over the dynamic entries twice, because they may come in any order: a DT_NEEDED can precede
// the DT_STRTAB needed to read its name.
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
  // Optional, so that an absent table differs from one at address 0. A missing count stays 0 and
  // makes its version table read as empty. When a tag repeats, the last one counts.
  std::optional<uint64_t> strtab, verneed, verdef;
  uint64_t strsz = 0, verneednum = 0, verdefnum = 0;
  for (const auto& e : entries) {
    if (e.tag == DT_STRTAB) strtab = e.value;
    if (e.tag == DT_STRSZ) strsz = e.value;
    if (e.tag == DT_VERNEED) verneed = e.value;
    if (e.tag == DT_VERNEEDNUM) verneednum = e.value;
    if (e.tag == DT_VERDEF) verdef = e.value;
    if (e.tag == DT_VERDEFNUM) verdefnum = e.value;
  }
  const auto names = [](int64_t tag) {
    return tag == DT_NEEDED || tag == DT_RPATH || tag == DT_RUNPATH || tag == DT_SONAME;
  };
  // The string table is demanded only when something will be read from it; a dynamic section
  // without names or version tables succeeds without one.
  bool names_wanted = verneed || verdef;
  for (const auto& e : entries) names_wanted |= names(e.tag);
  if (!names_wanted) return info;
  if (!strtab) return fail("its dynamic section has no string table");
  const auto strtab_offset = file_offset(*segments, *strtab);
  if (!strtab_offset) return fail("its dynamic string table is not loaded from the file");
  const auto strings = read_at(*strtab_offset, strsz);
  if (!strings) return fail("its dynamic string table lies outside the file");

  for (const auto& e : entries) {
    if (!names(e.tag)) continue;
    const auto name = string_at(*strings, e.value);
    if (!name) return fail(name.error());
    if (e.tag == DT_NEEDED) {
      info.needed.emplace_back(*name);
    } else if (e.tag == DT_SONAME) {
      info.soname = std::string(*name);
    } else {
      // Kept apart because the library search in host_programs.cpp uses rpath only when runpath is
      // empty. Repeated entries add to the same list.
      auto& list = e.tag == DT_RPATH ? info.rpath : info.runpath;
      for (auto& dir : split_path_list(*name)) list.push_back(std::move(dir));
    }
  }
  if (verneed) {
    const auto at = file_offset(*segments, *verneed);
    if (!at) return fail("its version needs are not loaded from the file");
    auto needs = version_needs(read_at, *at, verneednum, *strings, elf.size());
    if (!needs) return fail(std::move(needs.error()));
    info.version_needs = std::move(*needs);
  }
  if (verdef) {
    const auto at = file_offset(*segments, *verdef);
    if (!at) return fail("its version definitions are not loaded from the file");
    auto defs = version_defs(read_at, *at, verdefnum, *strings, elf.size());
    if (!defs) return fail(std::move(defs.error()));
    // Set even when the list is empty, so a DT_VERDEF with no records still differs from a file
    // that has none.
    info.version_defs = std::move(*defs);
  }
  return info;
}

// Some numbers, such as EM_RISCV, serve both classes, so a message needs the class beside this
// name. An unlisted number 8 gives "machine 8".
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
  // Taken from the pointer size, not the architecture macro, since __x86_64__ and __riscv are also
  // defined for builds with 32-bit pointers.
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
