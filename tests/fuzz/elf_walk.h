#pragma once
// Reads an ELF file every way tovrel does, for the fuzz target and for the replay of its corpus:
// the dynamic information the programs stage reads and the .modinfo the init reads, through the
// one header reader both share. Aborts if a reader breaks its own contract; refusals are expected.

#include <cstdlib>
#include <string_view>

#include "formats/modinfo.h"
#include "programs/elf_dynamic.h"
#include "formats/elf_file.h"

namespace tovrel::testing {

inline void walk_elf(std::string_view bytes) {
  const elf::ReadAt read_at = elf::read_from_memory(bytes);
  const auto header = elf::read_header(read_at);
  const auto dynamic = parse_dynamic(bytes);
  // What the header reader refuses, the dynamic reader refuses too.
  if (!header && dynamic) std::abort();
  if (dynamic) {
    for (const auto& name : dynamic->needed) {
      if (name.find('\0') != std::string::npos) std::abort();
    }
  }
  if (header) {
    (void)elf::read_segments(read_at, *header);
    if (const auto sections = elf::read_sections(read_at, *header)) {
      for (const auto& s : *sections) {
        if (s.name.find('\0') != std::string::npos) std::abort();
      }
    }
  }
  (void)init::parse_modinfo(bytes);
}

}  // namespace tovrel::testing
