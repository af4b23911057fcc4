/*
 * Reads from a descriptor, trying again when a signal interrupts the call; 0 means the end of the
 * file.
 */
#include "inspect/file_source.h"

#include <unistd.h>

#include <cerrno>

namespace tovrel {

Result<size_t> FileSource::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::os(errno));
  }
}

}  // namespace tovrel
