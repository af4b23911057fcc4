/*
 * Reads a PE file's section table through objdump's text output and cuts a section's bytes out of
 * the file's contents by the offsets found there.
 */
#include "support/pe_sections.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"

namespace tovrel::testing {

std::vector<DumpedSection> objdump_sections(const std::filesystem::path& file) {
  const RunResult r = run_command({"objdump", "-h", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<DumpedSection> sections;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int index;
    DumpedSection s;
    std::string lma;
    // Only section rows start with a number, so titles and flag lines fail at the index and are
    // skipped. The index is decimal; sizes and offsets after it are hex.
    if (fields >> index >> s.name >> std::hex >> s.size >> s.vma >> lma >> s.file_offset) sections.push_back(s);
  }
  return sections;
}

std::optional<std::string> section_bytes(const std::string& bytes, const std::vector<DumpedSection>& sections,
                                         const std::string& name) {
  for (const DumpedSection& s : sections) {
    if (s.name != name) continue;
    // Comparing with the remaining length avoids the overflow that file_offset + size could have.
    if (s.file_offset > bytes.size() || s.size > bytes.size() - s.file_offset) return std::nullopt;
    return bytes.substr(s.file_offset, s.size);
  }
  return std::nullopt;
}

}  // namespace tovrel::testing
