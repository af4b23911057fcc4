#pragma once
// Tiny ELF files for fixture trees, made with this machine's C compiler: shared objects and
// programs with no C library of their own, so that the libraries they need, their loader and
// their search paths are exactly those a test names.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace tovrel::testing {

class ElfCompiler {
 public:
  // A shared object with DT_SONAME `soname`, needing the shared objects made before at `needs`
  // (by their sonames), linked with further `flags` (e.g. "-Wl,-rpath,/x"), with the C `source`
  // compiled in too (data that marks it, say). Returns its bytes.
  std::string shared_object(const std::string& soname, const std::vector<std::string>& needs = {},
                            const std::vector<std::string>& flags = {}, const std::string& source = "");
  // A program whose PT_INTERP is `interpreter`, needing `needs` as above.
  std::string program(const std::string& interpreter, const std::vector<std::string>& needs,
                      const std::vector<std::string>& flags = {}, const std::string& source = "");

  // A shared object with DT_SONAME `soname` that defines each of `versions` (a version script's
  // nodes, each after the one before), with one function in each: tovrel_<version> with its
  // '.' and '-' made '_' (version_symbol). Needs and flags as above.
  std::string versioned_object(const std::string& soname, const std::vector<std::string>& versions,
                               const std::vector<std::string>& needs = {}, const std::vector<std::string>& flags = {});
  // A program whose PT_INTERP is `interpreter` that calls each of `symbols`, which the objects at
  // `needs` define: it needs their versions.
  std::string program_calling(const std::string& interpreter, const std::vector<std::string>& needs,
                              const std::vector<std::string>& symbols, const std::vector<std::string>& flags = {});

  // Where shared_object put the object of `soname`, to name it in a later `needs`.
  std::string made(const std::string& soname) const { return scratch_.path(soname).string(); }

 private:
  std::string compile(const std::string& output, std::vector<std::string> args, const std::string& source = kEmpty);
  static constexpr const char* kEmpty = "void _start(void) {}\nint tovrel_fixture(void) { return 0; }\n";
  TempTree scratch_;
};

// C source for ElfCompiler: the dlopen notes systemd's ELF_NOTE_DLOPEN makes, one a JSON text, in
// a .note.dlopen section as its compiler lays them out.
std::string dlopen_note_source(const std::vector<std::string>& jsons);
// C source for ElfCompiler: `text` as a C string in the object's read-only data.
std::string c_string_source(const std::string& text);

// The function versioned_object defines in `version`.
std::string version_symbol(const std::string& version);

// `elf` with the version need of `version` (found by its ELF hash in the version needs) marked
// weak (VER_FLG_WEAK), as a linker marks a need of a version the library defines as weak. Fails
// the test when there is no such need.
std::string with_weak_version_need(std::string elf, const std::string& version);

// The file header of a 32-bit i386 executable and nothing else: enough to be recognised as ELF
// for another machine, with no compiler for 32-bit code needed.
std::string elf32_i386_header();

}  // namespace tovrel::testing
