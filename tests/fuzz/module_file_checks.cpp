// The fuzz check of compressed module files: the bytes decoded as each form the build reads.

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_checks.h"
#include "modules/module_decompress.h"

namespace tovrel::testing {
namespace {

// The bytes as a file, as the build opens a module.
Result<std::string> decode(std::string_view bytes, ModuleCompression form) {
  const int fd = ::memfd_create("module", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write failed");
  ::lseek(fd, 0, SEEK_SET);
  auto result = decompress_fd(fd, form);
  ::close(fd);
  return result;
}

}  // namespace

void check_module_decompress(std::string_view bytes) {
  for (const ModuleCompression form : {ModuleCompression::Zstd, ModuleCompression::Xz, ModuleCompression::Gzip}) {
    const auto out = decode(bytes, form);
    if (!out) {
      require(!out.error().message().empty(), "an error without a message");
      continue;
    }
    // Input that decodes ends exactly where a frame, stream or member ends: one byte less never does.
    require(!bytes.empty(), "an empty input decoded");
    require(!decode(bytes.substr(0, bytes.size() - 1), form), "an input cut by one byte decoded");
  }
}

}  // namespace tovrel::testing
