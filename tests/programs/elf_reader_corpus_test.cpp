// Replays the ELF fuzzer's kept corpus (tests/data/elf_reader_corpus, made by scripts/fuzz
// elf_reader) through the same walk the fuzz target does, so every build, and the sanitizer build
// above all, checks the inputs that once reached new code in the readers.

#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/elf_walk.h"
#include "support/files.h"
#include "support/result.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

TEST(ElfReaderCorpus, EveryInputEndsCleanly) {
  const fs::path dir = fs::path(TOVREL_SOURCE_DIR) / "tests/data/elf_reader_corpus";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  bool any = false;
  for (const auto& file : fs::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    const auto bytes = read_whole_file(file.path());
    ASSERT_OK(bytes);
    testing::walk_elf(*bytes);
    any = true;
  }
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace tovrel
