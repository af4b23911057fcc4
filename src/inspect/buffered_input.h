#pragma once
// A byte source read ahead into a buffer, so that callers can look at bytes before taking them:
// the image file when the segments are told apart, the decompressed data when records are parsed.
// Offsets count the bytes taken from the start of the underlying source.

#include <cstdint>
#include <span>
#include <vector>

#include "archive/byte_source.h"

namespace tovrel {

class BufferedInput {
 public:
  // The source must outlive the input.
  explicit BufferedInput(ByteSource& source) : source_(source) {}

  // The bytes not yet taken: at least `n` of them, fewer only when the source ends first (none at
  // its end). Reads from the source only when fewer than `n` are buffered. The span stays valid
  // until the next call of peek.
  Result<std::span<const char>> peek(size_t n = 1);

  // Takes the first `n` bytes of the last peek (at most its size).
  void consume(size_t n);

  uint64_t offset() const { return offset_; }

 private:
  static constexpr size_t kReadSize = 65536;

  ByteSource& source_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the unconsumed bytes in buffer_
  uint64_t offset_ = 0;
  bool source_ended_ = false;
};

}  // namespace tovrel
