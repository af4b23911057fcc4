// libFuzzer target: any byte string fed to the tar reader ends in entries or an error, never in a
// crash, a hang or undefined behaviour. Built by scripts/fuzz.

#include <cstddef>
#include <cstdint>

#include "fuzz/tar_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrel::testing::walk_tar(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
