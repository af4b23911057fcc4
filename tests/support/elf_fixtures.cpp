#include "support/elf_fixtures.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "support/process.h"

namespace tovrel::testing {

std::string ElfCompiler::compile(const std::string& output, std::vector<std::string> args, const std::string& extra) {
  const std::string source =
      scratch_.write("empty.c", "void _start(void) {}\nint tovrel_fixture(void) { return 0; }\n" + extra).string();
  std::vector<std::string> argv = {"cc", "-nostdlib", "-fno-stack-protector", "-o", scratch_.path(output).string(), source,
                                   "-Wl,--no-as-needed"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_command(argv);
  EXPECT_EQ(result.status, 0) << "cc failed: " << result.err;
  return read_file(scratch_.path(output));
}

std::string ElfCompiler::shared_object(const std::string& soname, const std::vector<std::string>& needs,
                                       const std::vector<std::string>& flags, const std::string& source) {
  std::vector<std::string> args = {"-shared", "-fPIC", "-Wl,-soname," + soname};
  args.insert(args.end(), needs.begin(), needs.end());
  args.insert(args.end(), flags.begin(), flags.end());
  return compile(soname, args, source);
}

std::string ElfCompiler::program(const std::string& interpreter, const std::vector<std::string>& needs,
                                 const std::vector<std::string>& flags, const std::string& source) {
  std::vector<std::string> args = {"-Wl,--dynamic-linker=" + interpreter};
  args.insert(args.end(), needs.begin(), needs.end());
  args.insert(args.end(), flags.begin(), flags.end());
  return compile("program", args, source);
}

namespace {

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
    const size_t size = jsons[i].size() + 1;
    source += "__attribute__((used, section(\".note.dlopen\"), aligned(4))) static const struct {\n"
              "  unsigned n_namesz, n_descsz, n_type; char name[4]; char desc[" +
              std::to_string((size + 3) / 4 * 4) + "];\n} tovrel_note_" + std::to_string(i) + " = {4, " +
              std::to_string(size) + ", 0x407c0c0a, \"FDO\", " + c_literal(jsons[i]) + "};\n";
  }
  return source;
}

std::string c_string_source(const std::string& text) {
  static int count = 0;
  return "__attribute__((used)) const char tovrel_string_" + std::to_string(count++) + "[] = " + c_literal(text) + ";\n";
}

std::string elf32_i386_header() {
  Elf32_Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = ELFCLASS32;
  e.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = ET_EXEC;
  e.e_machine = EM_386;
  e.e_version = EV_CURRENT;
  e.e_ehsize = sizeof(Elf32_Ehdr);
  e.e_phentsize = sizeof(Elf32_Phdr);
  e.e_shentsize = sizeof(Elf32_Shdr);
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

}  // namespace tovrel::testing
