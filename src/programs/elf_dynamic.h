#pragma once
// What the dynamic loader reads from a program or shared library before running it: the machine
// it is for, its loader (PT_INTERP) and, from its dynamic section, the libraries it needs, where
// it asks for them to be looked up, and the symbol versions it needs and defines. Read from the
// program headers, as the loader does, so a file stripped of its section headers reads the same.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.h"

namespace tovrel {

// One version a file needs (DT_VERNEED): `version` ("GLIBC_2.34") of the library whose soname is
// `file` ("libc.so.6"). A weak one (VER_FLG_WEAK) only lets the loader warn when it is missing.
struct VersionNeed {
  std::string file;
  std::string version;
  bool weak = false;
  bool operator==(const VersionNeed&) const = default;
};

struct DynamicInfo {
  unsigned char elf_class = 0;             // ELFCLASS32 or ELFCLASS64
  uint16_t machine = 0;                    // EM_*
  std::optional<std::string> interpreter;  // PT_INTERP, up to its NUL
  std::vector<std::string> needed;         // DT_NEEDED, in order
  std::vector<std::string> rpath;          // DT_RPATH split at ':' (empty pieces kept out)
  std::vector<std::string> runpath;        // DT_RUNPATH, likewise
  std::optional<std::string> soname;       // DT_SONAME
  std::vector<VersionNeed> version_needs;  // DT_VERNEED, file by file in the table's order
  // DT_VERDEF: the name of every version defined, the file's own (VER_FLG_BASE) first; nothing
  // without DT_VERDEF, which the loader takes as a file that does not version its symbols.
  std::optional<std::vector<std::string>> version_defs;
};

// The dynamic information of an ELF file in this machine's byte order. A static program has no
// interpreter and needs nothing. Fails with the reason when the bytes are not ELF or a header,
// the dynamic section, a version table or a name any of them points at lies outside the file.
Result<DynamicInfo> parse_dynamic(std::string_view elf);

// The machine's name for messages ("x86-64", "i386", ...; else "machine N").
std::string machine_name(uint16_t machine);

// The ELF class and machine of the programs this build of tovrel runs among.
struct ElfTarget {
  unsigned char elf_class;
  uint16_t machine;
};
ElfTarget native_elf_target();

}  // namespace tovrel
