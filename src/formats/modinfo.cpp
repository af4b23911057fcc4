/*
 * Turns the "key=value" strings of a module's .modinfo section into a ModuleInfo. read_modinfo
 * goes through the ELF header and the section table, fetches that section through read_at and
 * hands its bytes to parse_entries; parse_modinfo takes the same path over a buffer. Names from
 * depends= pass through module_name_of_path, so they match names made from module file paths.
 */
#include "formats/modinfo.h"

#include <elf.h>

#include "formats/text.h"

namespace tovrel::init {
namespace {

// softdep=: "pre: a b post: c", either part optional, in either order.
void add_soft_dependencies(std::string_view value, ModuleInfo& info) {
  // Null until a marker is seen, so words before the first "pre:" or "post:" are dropped.
  std::vector<std::string>* target = nullptr;
  for (const auto word : split_at(value, " \t")) {
    if (word == "pre:") {
      target = &info.soft_pre;
    } else if (word == "post:") {
      target = &info.soft_post;
    } else if (target) {
      target->emplace_back(word);
    }
  }
}

ModuleInfo parse_entries(std::string_view section) {
  ModuleInfo info;
  // Entries are "key=value" strings, each ended by NUL; the linker may pad between them.
  for (const auto entry : split_at(section, std::string_view("\0", 1))) {
    // Only the first '=' splits, so a value may hold further ones.
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (key == "depends") {
      for (const auto name : split_at(value, ",")) info.depends.push_back(module_name_of_path(name));
    } else if (key == "softdep") {
      add_soft_dependencies(value, info);
    } else if (key == "alias") {
      info.aliases.emplace_back(value);
    } else if (key == "firmware") {
      info.firmware.emplace_back(value);
    }
  }
  return info;
}

}  // namespace

std::optional<ModuleInfo> read_modinfo(const ReadAt& read_at) {
  const auto header = elf::read_header(read_at);
  if (!header) return std::nullopt;
  const auto sections = elf::read_sections(read_at, *header);
  if (!sections) return std::nullopt;
  for (const auto& s : *sections) {
    // A NOBITS section takes up no bytes in the file, so there is nothing to read at its offset.
    if (s.name != ".modinfo" || s.type == SHT_NOBITS) continue;
    const auto bytes = read_at(s.offset, s.size);
    if (!bytes || bytes->size() != s.size) return std::nullopt;
    return parse_entries(*bytes);
  }
  return ModuleInfo{};
}

std::optional<ModuleInfo> parse_modinfo(std::string_view elf) { return read_modinfo(elf::read_from_memory(elf)); }

std::string module_name_of_path(std::string_view path) {
  // Without a '/', npos + 1 wraps to 0 and the whole path is the name.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  // The compression suffix has to go first to bring ".ko" to the end: "snd-hda.ko.xz" becomes
  // "snd-hda.ko", "snd-hda", then "snd_hda".
  for (std::string_view suffix : {".gz", ".xz", ".zst"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (name.ends_with(".ko")) name.remove_suffix(3);
  std::string result(name);
  for (char& c : result) {
    if (c == '-') c = '_';
  }
  return result;
}

}  // namespace tovrel::init
