// The check of the dlopen notes reader: an ELF file's .note.dlopen section, and the same bytes
// taken as a note section and as one note's descriptor, since a fuzzer rarely makes a whole ELF
// file.

#include <string>

#include "fuzz/fuzz_checks.h"
#include "programs/dlopen_note.h"
#include "formats/elf_file.h"

namespace tovrel::testing {
namespace {

// What every dependency read promises: one soname at least, each a file name.
void check_dependencies(const Result<std::vector<DlopenDependency>>& deps) {
  if (!deps) return;
  for (const auto& dep : *deps) {
    require(!dep.sonames.empty(), "a dlopen dependency without sonames");
    for (const auto& name : dep.sonames) {
      require(!name.empty() && name.size() <= 255, "a soname that is empty or longer than a file name");
      require(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
              "a soname with a '/' or a NUL");
    }
  }
}

}  // namespace

void check_dlopen_note(std::string_view bytes) {
  check_dependencies(parse_dlopen_notes(bytes));
  check_dependencies(parse_dlopen_json(bytes));
  for (const uint64_t align : {4, 8}) {
    const auto notes = elf::parse_notes(bytes, align);
    if (!notes) continue;
    size_t total = 0;
    for (const auto& note : *notes) {
      require(note.owner.find('\0') == std::string::npos, "a note owner with a NUL");
      total += 12 + note.owner.size() + note.desc.size();
    }
    require(total <= bytes.size(), "notes larger than their section");
  }
}

}  // namespace tovrel::testing
