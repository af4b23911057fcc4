// One zstd frame. Skippable frames are not images and are not taken here.
#include <zstd.h>

#include "inspect/segment_decoder.h"

namespace tovrel {
namespace {

class ZstdSegment : public SegmentDecoder {
 public:
  explicit ZstdSegment(BufferedInput& input) : SegmentDecoder(input), dctx_(ZSTD_createDCtx()) {
    if (!dctx_) throw std::bad_alloc();
  }
  ~ZstdSegment() override { ZSTD_freeDCtx(dctx_); }
  ZstdSegment(const ZstdSegment&) = delete;
  ZstdSegment& operator=(const ZstdSegment&) = delete;

 protected:
  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // The decoder stops at the end of a frame: 0 means the frame is complete, its checksum
    // verified and all of it flushed.
    const size_t ret = ZSTD_decompressStream(dctx_, &output, &input);
    if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret));
    return Step{input.pos, output.pos, ret == 0};
  }

 private:
  ZSTD_DCtx* dctx_;
};

}  // namespace

std::unique_ptr<SegmentDecoder> make_zstd_decoder(BufferedInput& input) {
  return std::make_unique<ZstdSegment>(input);
}

}  // namespace tovrel
