/*
 * Builds small ELF files by generating C source, running cc on it in a scratch directory and
 * returning the bytes of the result. Shared objects stay there under their soname, so an object
 * must be made before another names its path in `needs`. Programs share one output name, so each
 * replaces the last on disk while the bytes returned earlier stay good. The free functions produce
 * source to compile in, patch finished bytes, or build a bare header without the compiler.
 */
#include "support/elf_fixtures.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "support/process.h"

namespace tovrel::testing {

std::string ElfCompiler::compile(const std::string& output, std::vector<std::string> args, const std::string& code) {
  const std::string source = scratch_.write(output + ".c", code).string();
  // --no-as-needed must come before the libraries in `args`: it makes the linker record each as
  // needed even when the code uses no symbol from it.
  std::vector<std::string> argv = {"cc", "-nostdlib", "-fno-stack-protector", "-o", scratch_.path(output).string(), source,
                                   "-Wl,--no-as-needed"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_command(argv);
  // EXPECT_EQ marks the test failed but does not stop it, so the read below still runs.
  EXPECT_EQ(result.status, 0) << "cc failed: " << result.err;
  return read_file(scratch_.path(output));
}

std::string ElfCompiler::shared_object(const std::string& soname, const std::vector<std::string>& needs,
                                       const std::vector<std::string>& flags, const std::string& source) {
  std::vector<std::string> args = {"-shared", "-fPIC", "-Wl,-soname," + soname};
  args.insert(args.end(), needs.begin(), needs.end());
  args.insert(args.end(), flags.begin(), flags.end());
  return compile(soname, args, kEmpty + source);
}

std::string ElfCompiler::program(const std::string& interpreter, const std::vector<std::string>& needs,
                                 const std::vector<std::string>& flags, const std::string& source) {
  std::vector<std::string> args = {"-Wl,--dynamic-linker=" + interpreter};
  args.insert(args.end(), needs.begin(), needs.end());
  args.insert(args.end(), flags.begin(), flags.end());
  return compile("program", args, kEmpty + source);
}

namespace {

// Escapes only quotes and backslashes, so `text` must not contain a line break, which cannot stand
// inside a C string literal.
std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string dlopen_note_source(const std::vector<std::string>& jsons) {
  std::string source;
  for (size_t i = 0; i < jsons.size(); ++i) {
    // Counts the terminating NUL. The descriptor size in the note stays unpadded while the array
    // is rounded up to 4: a 9-character JSON text gives size 10 and a 12-byte array, its tail
    // zero. That keeps the next note aligned.
    const size_t size = jsons[i].size() + 1;
    source += "__attribute__((used, section(\".note.dlopen\"), aligned(4))) static const struct {\n"
              "  unsigned n_namesz, n_descsz, n_type; char name[4]; char desc[" +
              std::to_string((size + 3) / 4 * 4) + "];\n} tovrel_note_" + std::to_string(i) + " = {4, " +
              std::to_string(size) + ", 0x407c0c0a, \"FDO\", " + c_literal(jsons[i]) + "};\n";
  }
  return source;
}

std::string c_string_source(const std::string& text) {
  // Counts across calls, so sources from several calls can be joined in one file without a name
  // clash.
  static int count = 0;
  return "__attribute__((used)) const char tovrel_string_" + std::to_string(count++) + "[] = " + c_literal(text) + ";\n";
}

std::string ElfCompiler::versioned_object(const std::string& soname, const std::vector<std::string>& versions,
                                          const std::vector<std::string>& needs, const std::vector<std::string>& flags) {
  std::string code = "void _start(void) {}\n";
  std::string script;
  for (size_t i = 0; i < versions.size(); ++i) {
    code += "int " + version_symbol(versions[i]) + "(void) { return " + std::to_string(i) + "; }\n";
    // For versions A and B this writes "A { global: tovrel_A; local: *; };" and then "B { global:
    // tovrel_B; } A;". The wildcard appears once, in the first node, and hides what no node names,
    // such as _start; exact names win over it.
    script += versions[i] + " { global: " + version_symbol(versions[i]) + ";" + (i == 0 ? " local: *;" : "") + " }" +
              (i == 0 ? "" : " " + versions[i - 1]) + ";\n";
  }
  const std::string map = scratch_.write(soname + ".map", script).string();
  std::vector<std::string> args = {"-shared", "-fPIC", "-Wl,-soname," + soname, "-Wl,--version-script=" + map};
  args.insert(args.end(), needs.begin(), needs.end());
  args.insert(args.end(), flags.begin(), flags.end());
  return compile(soname, args, code);
}

std::string ElfCompiler::program_calling(const std::string& interpreter, const std::vector<std::string>& needs,
                                         const std::vector<std::string>& symbols, const std::vector<std::string>& flags) {
  std::string code;
  // The calls leave undefined references, which the linker binds to the versions the objects in
  // `needs` define; that is what creates the version needs.
  for (const auto& symbol : symbols) code += "extern int " + symbol + "(void);\n";
  code += "void _start(void) {\n";
  for (const auto& symbol : symbols) code += "  " + symbol + "();\n";
  code += "}\n";
  std::vector<std::string> args = {"-Wl,--dynamic-linker=" + interpreter};
  args.insert(args.end(), needs.begin(), needs.end());
  args.insert(args.end(), flags.begin(), flags.end());
  return compile("program", args, code);
}

// Makes the version usable in a C identifier: "V_1.2" gives "tovrel_V_1_2". Versions that differ
// only in '.', '-' or '_' share a symbol, so they cannot go in one object.
std::string version_symbol(const std::string& version) {
  std::string symbol = "tovrel_" + version;
  for (char& c : symbol) {
    if (c == '.' || c == '-') c = '_';
  }
  return symbol;
}

std::string with_weak_version_need(std::string elf, const std::string& version) {
  // The System V ELF hash of the name, which each Vernaux record carries before its flags.
  uint32_t hash = 0;
  for (const unsigned char c : version) {
    // "AB" goes from 0x41 to 0x410 + 0x42 = 0x452. The top four bits are folded back and cleared
    // each round, so the shift loses nothing.
    hash = (hash << 4) + c;
    const uint32_t high = hash & 0xf0000000;
    if (high) hash ^= high >> 24;
    hash &= ~high;
  }
  char record[6];
  std::memcpy(record, &hash, 4);
  // The search wants the hash followed by zero flags, so a need already marked weak is not found.
  // Both are copied in host byte order, which matches files built for this machine.
  const uint16_t none = 0;
  std::memcpy(record + 4, &none, 2);
  const size_t at = elf.find(std::string_view(record, sizeof record));
  EXPECT_NE(at, std::string::npos) << "no version need of " << version;
  // The failed EXPECT_NE does not return, and writing at npos + 4 would fall outside the string.
  if (at == std::string::npos) return elf;
  const uint16_t weak = VER_FLG_WEAK;
  std::memcpy(elf.data() + at + 4, &weak, 2);
  return elf;
}

std::string elf32_i386_header() {
  Elf32_Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = ELFCLASS32;
  // The fields below are stored in host byte order, so the header has to declare that order to be
  // read correctly.
  e.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = ET_EXEC;
  e.e_machine = EM_386;
  e.e_version = EV_CURRENT;
  e.e_ehsize = sizeof(Elf32_Ehdr);
  e.e_phentsize = sizeof(Elf32_Phdr);
  e.e_shentsize = sizeof(Elf32_Shdr);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

}  // namespace tovrel::testing
