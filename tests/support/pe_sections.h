#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::testing {

// A section of a PE file as objdump -h lists it.
struct DumpedSection {
  std::string name;
  uint64_t size = 0, vma = 0, file_offset = 0;
};

// The sections of `file` in the order objdump -h lists them; empty (and a test failure) when
// objdump cannot read it. objdump, not our own PE reader, judges what tovrel-uki wrote.
std::vector<DumpedSection> objdump_sections(const std::filesystem::path& file);

// The bytes of the section named `name` of the PE file `bytes`, as `sections` place it, or nothing.
std::optional<std::string> section_bytes(const std::string& bytes, const std::vector<DumpedSection>& sections,
                                         const std::string& name);

}  // namespace tovrel::testing
