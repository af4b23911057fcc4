/*
 * Finds the dlopen notes in an ELF image and turns their JSON into dependency records.
 * parse_dlopen_notes walks the section headers, bounds and reads a matching note section, and
 * splits it into notes. Descriptors with the right owner and type go to parse_dlopen_json, which
 * checks size and nesting before it looks at the entries; the results are appended in file order.
 * The first failure ends the walk, so a caller gets the full list or a reason, not a partial list.
 */
#include "programs/dlopen_note.h"

#include <elf.h>

#include <nlohmann/json.hpp>

#include "formats/elf_file.h"

namespace tovrel {
namespace {

constexpr std::string_view kSection = ".note.dlopen";
constexpr std::string_view kOwner = "FDO";
// systemd's largest such section is a few KiB, one note a few hundred bytes; anything far larger
// is no such note, and is not read.
constexpr uint64_t kMaxSectionSize = 1 << 20;
// Measured before the trailing NULs are cut, so padding counts: 65536 bytes pass, 65537 fail.
constexpr size_t kMaxDescSize = 64 << 10;
// An array of objects whose "soname" is an array of strings: three levels of containers.
constexpr int kMaxDepth = 3;
constexpr size_t kMaxSonameSize = 255;  // NAME_MAX

// `contains` has to come first, because operator[] on a const json must not be given a missing
// key. A value that is not a string, such as 1, equals none of the three names and ends in the
// error, printed as JSON.
Result<DlopenPriority> priority_of(const nlohmann::json& entry) {
  if (!entry.contains("priority")) return DlopenPriority::Recommended;
  const auto& value = entry["priority"];
  if (value == "required") return DlopenPriority::Required;
  if (value == "recommended") return DlopenPriority::Recommended;
  if (value == "suggested") return DlopenPriority::Suggested;
  return fail("unknown priority " + value.dump());
}

}  // namespace

Result<std::vector<DlopenDependency>> parse_dlopen_json(std::string_view desc) {
  if (desc.size() > kMaxDescSize) return fail("a dlopen note of " + std::to_string(desc.size()) + " bytes");
  // The descriptor may end in NULs (its padding, or a C string's end).
  desc = desc.substr(0, desc.find('\0'));
  // The parser counts depth from 0: the outer array opens at 0, an entry at 1, its soname array at
  // 2, and a container inside that at 3, which is refused. Returning false only makes the parser
  // drop values, so the flag records why.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t bound = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) too_deep = true;
    return !too_deep;
  };
  const auto json = nlohmann::json::parse(desc, bound, /*allow_exceptions=*/false);
  // Tested before the type, so that the error names the nesting. Broken JSON, with exceptions off,
  // gives a discarded value and fails the array test below.
  if (too_deep) return fail("a dlopen note nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (!json.is_array()) return fail("a dlopen note that is not a JSON array");
  std::vector<DlopenDependency> out;
  for (const auto& entry : json) {
    if (!entry.is_object()) return fail("a dlopen note entry that is not a JSON object");
    DlopenDependency dep;
    if (entry.contains("feature")) {
      if (!entry["feature"].is_string()) return fail("a dlopen note entry whose feature is not a string");
      dep.feature = entry["feature"].get<std::string>();
    }
    auto priority = priority_of(entry);
    if (!priority) return fail(std::move(priority.error()).context("a dlopen note entry"));
    dep.priority = *priority;
    if (!entry.contains("soname") || !entry["soname"].is_array() || entry["soname"].empty()) {
      return fail("a dlopen note entry without sonames");
    }
    for (const auto& soname : entry["soname"]) {
      if (!soname.is_string()) return fail("a dlopen note entry with a soname that is not a string");
      const auto& name = soname.get_ref<const std::string&>();
      if (name.empty() || name.size() > kMaxSonameSize || name.find('/') != std::string::npos ||
          name.find('\0') != std::string::npos || name == "." || name == "..") {
        return fail("a dlopen note entry with the soname " + soname.dump() + ", which is no library's file name");
      }
      dep.sonames.push_back(name);
    }
    out.push_back(std::move(dep));
  }
  return out;
}

Result<std::vector<DlopenDependency>> parse_dlopen_notes(std::string_view elf_bytes) {
  const elf::ReadAt read_at = elf::read_from_memory(elf_bytes);
  const auto header = elf::read_header(read_at);
  if (!header) return fail("not an ELF file of this machine's byte order");
  // A file stripped of its section headers loads as well, and has no notes to read.
  if (header->shnum == 0) return std::vector<DlopenDependency>{};
  const auto sections = elf::read_sections(read_at, *header);
  if (!sections) return fail("its section headers lie outside the file");
  std::vector<DlopenDependency> out;
  for (const auto& section : *sections) {
    if (section.name != kSection || section.type != SHT_NOTE) continue;
    // Compared before read_at, so a huge size in the section header does not become a huge read.
    if (section.size > kMaxSectionSize) {
      return fail("its " + std::string(kSection) + " section has " + std::to_string(section.size) + " bytes");
    }
    const auto bytes = read_at(section.offset, section.size);
    if (!bytes) return fail("its " + std::string(kSection) + " section lies outside the file");
    const auto notes = elf::parse_notes(*bytes, section.align);
    if (!notes) return fail("a note runs past the end of its " + std::string(kSection) + " section");
    for (const auto& note : *notes) {
      if (note.owner != kOwner || note.type != kDlopenNoteType) continue;
      auto deps = parse_dlopen_json(note.desc);
      if (!deps) return fail(std::move(deps.error()).context("in its " + std::string(kSection) + " section"));
      out.insert(out.end(), std::make_move_iterator(deps->begin()), std::make_move_iterator(deps->end()));
    }
  }
  return out;
}

}  // namespace tovrel
