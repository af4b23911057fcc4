// One xz stream; the stream padding after it is zero bytes, which the image walk skips.
#include "archive/xz_decoder.h"
#include "inspect/segment_decoder.h"

namespace tovrel {
namespace {

class XzSegment : public SegmentDecoder {
 public:
  explicit XzSegment(BufferedInput& input) : SegmentDecoder(input) {}

 protected:
  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    const auto step = decoder_.decode(in, out, in.empty());
    // LZMA_BUF_ERROR: no progress, which the caller reports once the image has ended.
    if (step.ret != LZMA_OK && step.ret != LZMA_STREAM_END && step.ret != LZMA_BUF_ERROR) {
      return fail(xz_error(step.ret));
    }
    return Step{step.consumed, step.produced, step.ret == LZMA_STREAM_END};
  }

 private:
  XzDecoder decoder_{LZMA_TELL_UNSUPPORTED_CHECK};
};

}  // namespace

std::unique_ptr<SegmentDecoder> make_xz_decoder(BufferedInput& input) { return std::make_unique<XzSegment>(input); }

}  // namespace tovrel
