// One gzip member.
#include "archive/gzip_decoder.h"
#include "inspect/segment_decoder.h"

namespace tovrel {
namespace {

class GzipSegment : public SegmentDecoder {
 public:
  explicit GzipSegment(BufferedInput& input) : SegmentDecoder(input) {}

 protected:
  // No progress (zlib's Z_BUF_ERROR) is for the caller to report once the image has ended.
  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    auto step = decoder_.decode(in, out);
    if (!step) return fail(std::move(step.error()));
    return Step{step->consumed, step->produced, step->ended};
  }

 private:
  GzipDecoder decoder_;
};

}  // namespace

std::unique_ptr<SegmentDecoder> make_gzip_decoder(BufferedInput& input) {
  return std::make_unique<GzipSegment>(input);
}

}  // namespace tovrel
