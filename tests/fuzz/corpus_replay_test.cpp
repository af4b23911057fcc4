// Replays every fuzz target's kept corpus (tests/data/<name>_corpus, made by scripts/fuzz) through
// the target's check, so that every build, and the sanitizer build above all, runs the inputs that
// once reached new code in a parser. A broken contract aborts the test program.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "support/files.h"
#include "support/result.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(TOVREL_SOURCE_DIR) / "tests/data";

class FuzzCorpus : public ::testing::TestWithParam<testing::FuzzTarget> {};

TEST_P(FuzzCorpus, EveryInputEndsCleanly) {
  const fs::path dir = kData / (std::string(GetParam().name) + "_corpus");
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  bool any = false;
  for (const auto& file : fs::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    const auto bytes = read_whole_file(file.path());
    ASSERT_OK(bytes);
    GetParam().check(*bytes);
    any = true;
  }
  EXPECT_TRUE(any) << dir << " is empty";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(testing::fuzz_targets()),
                         [](const auto& info) { return std::string(info.param.name); });

// A corpus that no target replays would be kept for nothing.
TEST(FuzzCorpora, EachBelongsToATarget) {
  std::set<std::string> targets;
  for (const auto& target : testing::fuzz_targets()) targets.emplace(target.name);
  for (const auto& entry : fs::directory_iterator(kData)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("_corpus")) continue;
    EXPECT_TRUE(targets.contains(name.substr(0, name.size() - 7))) << name;
  }
}

}  // namespace
}  // namespace tovrel
