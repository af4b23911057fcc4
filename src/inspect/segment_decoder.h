#pragma once
// One compressed segment of an image (a zstd frame, an xz stream or a gzip member) decoded as a
// byte source. The decoder takes from the image input exactly the segment's bytes, so that the
// input is left at whatever follows it, as the kernel reads segment after segment. The format's
// integrity checks (zstd's content checksum when the frame has one, xz's check, gzip's CRC-32 and
// length) are verified before read reports the end.

#include <memory>

#include "inspect/buffered_input.h"
#include "archive/byte_source.h"

namespace tovrel {

class SegmentDecoder : public ByteSource {
 public:
  // The input must outlive the decoder.
  explicit SegmentDecoder(BufferedInput& input) : input_(input) {}

  // Errors: the library's description of bad data or a failed check, "the image ends inside the
  // compressed data" when the input ends first, or the input's own read error.
  Result<size_t> read(std::span<char> buffer) final;

 protected:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool ended = false;  // the segment is complete and its checks passed
  };
  // Decodes from `in` (empty: the image has ended) into `out`.
  virtual Result<Step> step(std::span<const char> in, std::span<char> out) = 0;

 private:
  BufferedInput& input_;
  bool ended_ = false;
};

std::unique_ptr<SegmentDecoder> make_zstd_decoder(BufferedInput& input);
std::unique_ptr<SegmentDecoder> make_xz_decoder(BufferedInput& input);
std::unique_ptr<SegmentDecoder> make_gzip_decoder(BufferedInput& input);

}  // namespace tovrel
