#pragma once
// What a module file's .modinfo section says of the module: the modules it needs, its soft
// dependencies, the aliases it answers to and the firmware files it may ask for. The init reads
// it from each module in the image to know which orders of loading are safe; the build reads it
// to know which firmware files go into the image.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/elf_file.h"

namespace tovrel::init {

struct ModuleInfo {
  std::vector<std::string> depends;    // depends=, split at commas
  std::vector<std::string> soft_pre;   // softdep= names after "pre:"
  std::vector<std::string> soft_post;  // softdep= names after "post:"
  std::vector<std::string> aliases;    // alias=, each a shell pattern
  std::vector<std::string> firmware;   // firmware=, each a path below the firmware directory
};

using ReadAt = elf::ReadAt;

// The .modinfo of an ELF file of this machine's byte order, 32- or 64-bit, reading only its
// headers and that section. Nothing when the bytes are not such a file or its tables point
// outside it; a file without .modinfo gives an empty ModuleInfo.
std::optional<ModuleInfo> read_modinfo(const ReadAt& read_at);

// The same, for a whole file in memory.
std::optional<ModuleInfo> parse_modinfo(std::string_view elf);

// The module's name as the kernel knows it: the file name without ".ko" (and a compression
// suffix), with '-' written as '_'.
std::string module_name_of_path(std::string_view path);

}  // namespace tovrel::init
