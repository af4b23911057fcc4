/*
 * Keeps the bytes not yet taken between begin_ and end_ of one buffer. peek slides them to the
 * front and reads more in behind them, while consume moves only begin_ and the running offset.
 */
#include "inspect/buffered_input.h"

#include <algorithm>
#include <cstring>

namespace tovrel {

Result<std::span<const char>> BufferedInput::peek(size_t n) {
  while (end_ - begin_ < n && !source_ended_) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() < std::max(n, kReadSize)) buffer_.resize(std::max(n, kReadSize));
    auto got = source_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) return fail(std::move(got.error()));
    // Remembered, so that later peeks do not ask an ended source again.
    if (*got == 0) source_ended_ = true;
    end_ += *got;
  }
  return std::span<const char>(buffer_.data() + begin_, end_ - begin_);
}

void BufferedInput::consume(size_t n) {
  n = std::min(n, end_ - begin_);
  begin_ += n;
  offset_ += n;
}

}  // namespace tovrel
