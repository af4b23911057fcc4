#pragma once
// The libraries an ELF object says it may open with dlopen() at run time, from its .note.dlopen
// section (systemd 256 and later carry one): notes of owner "FDO" and type 0x407c0c0a, each
// descriptor a JSON array of objects such as
//   {"feature":"tpm","description":"Support for TPM","priority":"suggested","soname":["libtss2-esys.so.0"]}
// whose sonames are alternatives, the first one the loader finds being the one used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.h"

namespace tovrel {

inline constexpr uint32_t kDlopenNoteType = 0x407c0c0a;

// How much the object's feature needs the library; a note without one means Recommended.
enum class DlopenPriority { Required, Recommended, Suggested };

struct DlopenDependency {
  std::string feature;  // empty when the note names none
  DlopenPriority priority = DlopenPriority::Recommended;
  std::vector<std::string> sonames;  // at least one, each a file name without '/'
  bool operator==(const DlopenDependency&) const = default;
};

// Every dependency the ELF file's .note.dlopen section lists, in order; none when it has no such
// section or no section headers (the notes of other owners or types in it are skipped). Fails
// with the reason when the section lies outside the file or is larger than such notes ever are,
// a record runs past its end, or a descriptor is not such a JSON array (nested too deep, an
// entry without sonames, a soname that is empty, holds a '/' or is not a string, an unknown
// priority).
Result<std::vector<DlopenDependency>> parse_dlopen_notes(std::string_view elf);

// The dependencies of one note's descriptor, checked as above.
Result<std::vector<DlopenDependency>> parse_dlopen_json(std::string_view desc);

}  // namespace tovrel
