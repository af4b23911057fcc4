#pragma once
// A byte source: where the tar reader takes its bytes from (the xz decoder in the program, a
// string in tests).

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "formats/error.h"

namespace tovrel {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `buffer` and returns how many bytes it wrote: at least one while the
  // stream has bytes left, 0 only at its end (and on every call after that).
  virtual Result<size_t> read(std::span<char> buffer) = 0;
};

// Serves the bytes of a string the caller keeps alive.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), bytes_.size());
    bytes_.copy(buffer.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace tovrel
