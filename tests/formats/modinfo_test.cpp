/*
 * Checks that a module's dependencies, soft dependencies, aliases and firmware names are read from
 * the .modinfo section of its ELF file. Most tests build a small ELF file in memory with make_elf,
 * from entries that nul_joined strings together, and give it to parse_modinfo. Others damage such
 * a file and expect a refusal, or turn a path into a module name. The last test compares the
 * results with what the modinfo command prints for real modules.
 */
#include "formats/modinfo.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "modules/module_decompress.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using Strings = std::vector<std::string>;

// Appends the object's bytes as they lie in memory, in the machine's byte order, so T must be a
// plain structure without pointers to follow.
template <typename T>
void append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An ELF file of this machine's byte order with the given sections (name, type, bytes), laid out
// as header, section bytes, section name table, section headers.
template <typename Ehdr, typename Shdr>
std::string make_elf(const std::vector<std::tuple<std::string, uint32_t, std::string>>& sections,
                     unsigned char elf_class) {
  // The table starts with a NUL so that offset 0 is the empty name, which the null section uses.
  std::string names(1, '\0');
  std::vector<Shdr> headers(1);  // index 0: the null section
  std::string body;
  auto add = [&](const std::string& name, uint32_t type, const std::string& bytes) {
    Shdr h{};
    // The offset is taken before the name is added. With .text, .modinfo and .bss the names start
    // at 1, 7 and 16, and the table's own at 21.
    h.sh_name = static_cast<uint32_t>(names.size());
    names += name + '\0';
    h.sh_type = type;
    // Section bytes start right after the ELF header, so the offset is that header plus the bodies
    // so far. It must be set before body grows.
    h.sh_offset = sizeof(Ehdr) + body.size();
    h.sh_size = bytes.size();
    body += bytes;
    headers.push_back(h);
  };
  for (const auto& [name, type, bytes] : sections) add(name, type, bytes);
  // The name table names itself.
  Shdr names_header{};
  // The table's own name has to go in before its size and bytes are taken below, or the last name
  // would lie outside the section.
  names_header.sh_name = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  names_header.sh_type = SHT_STRTAB;
  names_header.sh_offset = sizeof(Ehdr) + body.size();
  names_header.sh_size = names.size();
  body += names;
  headers.push_back(names_header);

  Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = elf_class;
  e.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = ET_REL;
  e.e_ehsize = sizeof(Ehdr);
  // The section headers follow the body, which must not grow after this.
  e.e_shoff = sizeof(Ehdr) + body.size();
  e.e_shentsize = sizeof(Shdr);
  e.e_shnum = static_cast<uint16_t>(headers.size());
  // The name table was added last, so its index is the last one.
  e.e_shstrndx = static_cast<uint16_t>(headers.size() - 1);
  std::string out;
  // The order of writing must match the offsets computed above: ELF header, body, section headers.
  append(out, e);
  out += body;
  for (const auto& h : headers) append(out, h);
  return out;
}

// Puts .modinfo between two other sections, so that it must be found by name. The test of damaged
// files relies on its being at index 2.
std::string make_elf64(const std::string& modinfo) {
  return make_elf<Elf64_Ehdr, Elf64_Shdr>({{".text", SHT_PROGBITS, std::string(24, '\x90')},
                                           {".modinfo", SHT_PROGBITS, modinfo},
                                           {".bss", SHT_NOBITS, ""}},
                                          ELFCLASS64);
}

// Each entry ends with a NUL, the last one too.
std::string nul_joined(const Strings& entries) {
  std::string out;
  for (const auto& entry : entries) out += entry + '\0';
  return out;
}

TEST(ParseModinfo, ReadsDependenciesSoftDependenciesAliasesAndFirmware) {
  const std::string modinfo = nul_joined(
      {"license=GPL", "alias=fs-ext4", "firmware=vendor/dev-1.bin", "softdep=pre: crc32c", "alias=fs-ext2",
       "depends=jbd2,mbcache,crc16", "intree=Y", "firmware=dev 2.fw", "name=ext4", "vermagic=6.1.0 SMP mod_unload"});
  // The linker may pad between entries.
  const std::string padded = modinfo.substr(0, 12) + std::string(3, '\0') + modinfo.substr(12);
  // The padded form has three more NULs after the first entry: "license=GPL" and its NUL take 12
  // bytes. The empty strings this makes must be skipped.
  for (const auto& bytes : {modinfo, padded}) {
    const auto info = parse_modinfo(make_elf64(bytes));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->depends, (Strings{"jbd2", "mbcache", "crc16"}));
    EXPECT_EQ(info->soft_pre, (Strings{"crc32c"}));
    EXPECT_EQ(info->soft_post, Strings{});
    EXPECT_EQ(info->aliases, (Strings{"fs-ext4", "fs-ext2"}));
    // A firmware entry is one name, blanks included, so "dev 2.fw" is not split.
    EXPECT_EQ(info->firmware, (Strings{"vendor/dev-1.bin", "dev 2.fw"}));
  }
}

// The words pre: and post: may come in either order, and each holds until the other appears. Words
// before the first of them belong to neither list, so "a b" gives nothing.
TEST(ParseModinfo, SoftDependencyForms) {
  const std::pair<std::string, std::pair<Strings, Strings>> cases[] = {
      {"softdep=pre: crc32c", {{"crc32c"}, {}}},
      {"softdep=post: a b", {{}, {"a", "b"}}},
      {"softdep=pre: a  b post: c", {{"a", "b"}, {"c"}}},
      {"softdep=post: c pre: a", {{"a"}, {"c"}}},
      {"softdep=a b", {{}, {}}},
      {"softdep=", {{}, {}}},
  };
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry);
    const auto info = parse_modinfo(make_elf64(nul_joined({entry, "depends="})));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->soft_pre, want.first);
    EXPECT_EQ(info->soft_post, want.second);
    // An empty depends= gives an empty list, not a list with one empty name.
    EXPECT_EQ(info->depends, Strings{});
  }
}

// The fields of the 32-bit structures have other widths and offsets, so the reader has to go by
// the class byte.
TEST(ParseModinfo, ThirtyTwoBitFiles) {
  const std::string elf = make_elf<Elf32_Ehdr, Elf32_Shdr>(
      {{".modinfo", SHT_PROGBITS, nul_joined({"depends=virtio,virtio_ring", "alias=virtio:d00000002v*"})}}, ELFCLASS32);
  const auto info = parse_modinfo(elf);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->depends, (Strings{"virtio", "virtio_ring"}));
  EXPECT_EQ(info->aliases, Strings{"virtio:d00000002v*"});
}

TEST(ParseModinfo, AFileWithoutModinfoNeedsNothing) {
  const auto info = parse_modinfo(make_elf<Elf64_Ehdr, Elf64_Shdr>({{".text", SHT_PROGBITS, "x"}}, ELFCLASS64));
  // A sound ELF file without the section is a success with empty lists, unlike the broken files
  // below, which give no result.
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->depends.empty() && info->aliases.empty() && info->soft_pre.empty());
}

TEST(ParseModinfo, RefusesWhatIsNotASoundElfFile) {
  const std::string good = make_elf64(nul_joined({"depends=a"}));
  // The undamaged file must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(parse_modinfo(good));
  // Returns a copy of the good file with the bytes at offset replaced. The type of value sets how
  // many bytes change, so it must be as wide as the field, which is why the cases spell out
  // uint16_t or uint64_t.
  auto patched = [&](size_t offset, const auto& value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
  };
  const Elf64_Ehdr header = [&] {
    Elf64_Ehdr h;
    // Copied out, since the string's bytes need not be aligned for the structure.
    std::memcpy(&h, good.data(), sizeof h);
    return h;
  }();
  // The .modinfo header is the third (after the null section and .text).
  const size_t modinfo_header = header.e_shoff + 2 * sizeof(Elf64_Shdr);
  // Each damaged case changes one field. A table at good.size() leaves no room for a header, and
  // index 99 is beyond the five sections. The size of all ones makes offset plus size wrap round
  // to offset minus 1, so a bounds check that simply adds the two would let it through.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"a zstd frame", "\x28\xb5\x2f\xfd\x04\x58\x00\x00"},
      {"other class", patched(EI_CLASS, uint8_t{7})},
      {"other byte order",
       patched(EI_DATA, uint8_t{std::endian::native == std::endian::little ? ELFDATA2MSB : ELFDATA2LSB})},
      {"section headers past the end", patched(offsetof(Elf64_Ehdr, e_shoff), uint64_t{good.size()})},
      {"section headers of another size", patched(offsetof(Elf64_Ehdr, e_shentsize), uint16_t{40})},
      {"name table index out of range", patched(offsetof(Elf64_Ehdr, e_shstrndx), uint16_t{99})},
      {".modinfo past the end", patched(modinfo_header + offsetof(Elf64_Shdr, sh_offset), uint64_t{good.size()})},
      {".modinfo of an absurd size", patched(modinfo_header + offsetof(Elf64_Shdr, sh_size), ~uint64_t{0})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_modinfo(bytes));
  }
  // Cut anywhere, the file loses its section headers.
  for (size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(parse_modinfo(std::string_view(good).substr(0, length)));
  }
}

// The name is the last part of the path without .ko and a compression suffix, its dashes turned to
// underscores. A .ko in a directory's name does not count, and a bare name such as usb-storage
// works too.
TEST(ModuleNameOfPath, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/lib/modules/6.1.0/kernel/fs/ext4/ext4.ko", "ext4"},
      {"/lib/modules/6.1.0/kernel/drivers/nvme/host/nvme-core.ko", "nvme_core"},
      {"kernel/arch/x86/crypto/crc32c-intel.ko.zst", "crc32c_intel"},
      {"a.ko.xz", "a"},
      {"usb-storage", "usb_storage"},
      {"/dir.ko/b.ko", "b"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(module_name_of_path(path), want);
  }
}

// Against kmod's modinfo on Debian's own modules: Debian 12's as .ko, Debian 13's as shipped, .ko.xz,
// read as the build reads them.
TEST(ParseModinfo, AgreesWithModinfoOnRealModules) {
  const char* fixtures = std::getenv("TOVREL_KERNEL_FIXTURES");
  if (!fixtures || !*fixtures) GTEST_SKIP() << "TOVREL_KERNEL_FIXTURES is not set (scripts/test sets it)";
  // Asks the modinfo command for one field and returns its lines. Empty lines are dropped, so a
  // field that is present but empty looks the same as an absent one.
  auto field = [](const std::filesystem::path& file, const char* name) {
    const auto r = tovrel::testing::run_command({"modinfo", "-F", name, file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    Strings values;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) values.push_back(line);
    }
    return values;
  };
  const struct {
    const char* kernel;  // below the fixtures
    const char* tree;
    const char* suffix;
  } kernels[] = {{".", "plain", ""}, {"trixie", "shipped", ".xz"}};
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.kernel);
    const std::filesystem::path root = std::filesystem::path(fixtures) / k.kernel;
    const std::string kver_line = tovrel::testing::read_file(root / "kver");
    const std::string kver = kver_line.substr(0, kver_line.find('\n'));
    const std::filesystem::path dir = root / k.tree / "lib/modules" / kver / "kernel";
    for (const char* relative : {"fs/ext4/ext4.ko", "fs/btrfs/btrfs.ko", "drivers/ata/ahci.ko",
                                 "drivers/block/virtio_blk.ko", "lib/libcrc32c.ko", "crypto/crc32c_generic.ko",
                                 "drivers/net/phy/mscc/mscc.ko"}) {
      SCOPED_TRACE(relative);
      const std::filesystem::path file = dir / (std::string(relative) + k.suffix);
      std::string bytes = tovrel::testing::read_file(file);
      // A plain .ko has no compression form, and the bytes read above are used as they are.
      if (const auto form = module_compression(file.string())) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        auto data = decompress_fd(fd, *form);
        ::close(fd);
        // The descriptor is closed before this check, because a failed ASSERT_TRUE returns at once
        // and would leave it open.
        ASSERT_TRUE(data) << data.error().chain();
        bytes = std::move(*data);
      }
      const auto info = parse_modinfo(bytes);
      ASSERT_TRUE(info);
      const Strings depends = field(file, "depends");
      Strings want_depends;
      // The command prints the dependencies as one line with commas. A module without any gives no
      // line, and front must not be called on an empty list.
      if (!depends.empty()) {
        std::istringstream in(depends.front());
        for (std::string name; std::getline(in, name, ',');) want_depends.push_back(name);
      }
      EXPECT_EQ(info->depends, want_depends);
      EXPECT_EQ(info->aliases, field(file, "alias"));
      EXPECT_EQ(info->firmware, field(file, "firmware"));
      std::string soft;
      for (const auto& line : field(file, "softdep")) soft += line + " ";
      // Sorts the words as SoftDependencyForms expects: into is null until the first pre: or
      // post:, so earlier words are dropped.
      Strings want_pre, want_post, *into = nullptr;
      std::istringstream words(soft);
      for (std::string word; words >> word;) {
        if (word == "pre:") into = &want_pre;
        else if (word == "post:") into = &want_post;
        else if (into) into->push_back(word);
      }
      EXPECT_EQ(info->soft_pre, want_pre);
      EXPECT_EQ(info->soft_post, want_post);
    }
  }
}

}  // namespace
}  // namespace tovrel::init
