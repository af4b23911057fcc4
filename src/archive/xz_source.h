#pragma once
// The decompressed bytes of one .xz stream read from a file descriptor, as a byte source.
// One liblzma stream decoder, no memory limit, no flags (a single stream, integrity check
// verified); the file is read 8 KiB at a time, decoded with LZMA_RUN while it lasts and with
// LZMA_FINISH once it is exhausted.

#include <lzma.h>

#include <array>

#include "archive/byte_source.h"

namespace tovrel {

class XzSource : public ByteSource {
 public:
  // Reads from `fd`, which must stay open while the source is used; the caller closes it.
  explicit XzSource(int fd);
  ~XzSource() override;
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  // Errors: the read error of the file, or the decoder's cause ("lzma data error", "premature
  // eof", ...). Returns 0 once the stream has ended.
  Result<size_t> read(std::span<char> buffer) override;

  // Decodes and discards the rest of the stream up to its end, so that the integrity check and
  // the stream's index and footer are verified.
  Result<void> finish();

 private:
  static constexpr size_t kInputSize = 8192;

  int fd_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::array<uint8_t, kInputSize> input_{};
  bool input_exhausted_ = false;
  bool ended_ = false;
};

}  // namespace tovrel
