#pragma once
// The bytes of an open file, as a byte source.

#include "archive/byte_source.h"

namespace tovrel {

class FileSource : public ByteSource {
 public:
  // `fd` must stay open while the source is used; the caller closes it.
  explicit FileSource(int fd) : fd_(fd) {}
  // The error is the os error alone.
  Result<size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
};

}  // namespace tovrel
