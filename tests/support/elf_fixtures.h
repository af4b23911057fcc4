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

  // Where shared_object put the object of `soname`, to name it in a later `needs`.
  std::string made(const std::string& soname) const { return scratch_.path(soname).string(); }

 private:
  std::string compile(const std::string& output, std::vector<std::string> args, const std::string& source);
  TempTree scratch_;
};

// C source for ElfCompiler: the dlopen notes systemd's ELF_NOTE_DLOPEN makes, one a JSON text, in
// a .note.dlopen section as its compiler lays them out.
std::string dlopen_note_source(const std::vector<std::string>& jsons);
// C source for ElfCompiler: `text` as a C string in the object's read-only data.
std::string c_string_source(const std::string& text);

// The file header of a 32-bit i386 executable and nothing else: enough to be recognised as ELF
// for another machine, with no compiler for 32-bit code needed.
std::string elf32_i386_header();

}  // namespace tovrel::testing
