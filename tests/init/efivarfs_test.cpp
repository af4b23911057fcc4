#include "init/efivarfs.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// What the init does before it reads an EFI variable: a BIOS boot does nothing, whatever the
// image carries; an EFI boot loads the image's efivarfs only when the kernel lacks it.
TEST(Efivarfs, LoadsTheModuleOnlyOnAnEfiBootThatLacksIt) {
  struct Case {
    const char* name;
    EfivarfsFacts facts;
    EfivarfsStep step;
  };
  const Case cases[] = {
      {"BiosBootOfAnImageWithTheModule", {false, false, true}, EfivarfsStep::Skip},
      {"BiosBootOfAnImageWithout", {false, false, false}, EfivarfsStep::Skip},
      {"EfiBootWithTheModuleInTheImage", {true, false, true}, EfivarfsStep::LoadThenMount},
      {"EfiBootWithItInTheKernel", {true, true, false}, EfivarfsStep::Mount},
      {"EfiBootWithItLoadedBefore", {true, true, true}, EfivarfsStep::Mount},
      {"EfiBootWithoutIt", {true, false, false}, EfivarfsStep::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(efivarfs_step(c.facts), c.step);
  }
}

}  // namespace
}  // namespace tovrel::init
