// One xz stream; the stream padding after it is zero bytes, which the image walk skips.
#include <lzma.h>

#include "inspect/segment_decoder.h"

namespace tovrel {
namespace {

Error lzma_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_DATA_ERROR: return Error("compressed data is corrupt");
    case LZMA_FORMAT_ERROR: return Error("file format not recognized");
    case LZMA_OPTIONS_ERROR: return Error("unsupported options");
    case LZMA_MEM_ERROR: return Error("cannot allocate memory");
    case LZMA_UNSUPPORTED_CHECK: return Error("unsupported type of integrity check");
    default: return Error("liblzma internal error");
  }
}

class XzSegment : public SegmentDecoder {
 public:
  explicit XzSegment(BufferedInput& input) : SegmentDecoder(input) {
    // Without a memory limit and with these flags, only a lack of memory makes this fail.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_TELL_UNSUPPORTED_CHECK) != LZMA_OK) throw std::bad_alloc();
  }
  ~XzSegment() override { lzma_end(&stream_); }
  XzSegment(const XzSegment&) = delete;
  XzSegment& operator=(const XzSegment&) = delete;

 protected:
  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    stream_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    stream_.avail_in = in.size();
    stream_.next_out = reinterpret_cast<uint8_t*>(out.data());
    stream_.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream_, in.empty() ? LZMA_FINISH : LZMA_RUN);
    const Step s{in.size() - stream_.avail_in, out.size() - stream_.avail_out, ret == LZMA_STREAM_END};
    // LZMA_BUF_ERROR: no progress, which the caller reports once the image has ended.
    if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR) return fail(lzma_error(ret));
    return s;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

std::unique_ptr<SegmentDecoder> make_xz_decoder(BufferedInput& input) { return std::make_unique<XzSegment>(input); }

}  // namespace tovrel
