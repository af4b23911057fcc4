// The libFuzzer entry point of every target; TOVREL_FUZZ_CHECK names the target's check (see
// CMakeLists.txt). Built by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TOVREL_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
