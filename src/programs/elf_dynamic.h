#pragma once
// What the dynamic loader reads from a program or shared library before running it: the machine
// it is for, its loader (PT_INTERP) and, from its dynamic section, the libraries it needs and
// where it asks for them to be looked up. Read from the program headers, as the loader does, so a
// file stripped of its section headers reads the same.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tovrel {

struct DynamicInfo {
  unsigned char elf_class = 0;             // ELFCLASS32 or ELFCLASS64
  uint16_t machine = 0;                    // EM_*
  std::optional<std::string> interpreter;  // PT_INTERP, up to its NUL
  std::vector<std::string> needed;         // DT_NEEDED, in order
  std::vector<std::string> rpath;          // DT_RPATH split at ':' (empty pieces kept out)
  std::vector<std::string> runpath;        // DT_RUNPATH, likewise
};

// The dynamic information of an ELF file in this machine's byte order. A static program has no
// interpreter and needs nothing. Fails with the reason when the bytes are not ELF or a header,
// the dynamic section or a name it points at lies outside the file.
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
