// One gzip member.
#include <zlib.h>

#include <limits>

#include "inspect/segment_decoder.h"

namespace tovrel {
namespace {

// Inflates one gzip member, with the state that lasts from step to step held in stream_. It cannot
// be copied, because inflateEnd must release that state exactly once.
class GzipSegment : public SegmentDecoder {
 public:
  explicit GzipSegment(BufferedInput& input) : SegmentDecoder(input) {
    // 16 + 15: a gzip header and trailer around the largest window.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipSegment() override { inflateEnd(&stream_); }
  GzipSegment(const GzipSegment&) = delete;
  GzipSegment& operator=(const GzipSegment&) = delete;

 protected:
  Result<Step> step(std::span<const char> in, std::span<char> out) override {
    // zlib counts in uInt, which can be narrower than size_t. A longer span is decoded only in
    // part, and the rest is offered again in a later step.
    constexpr size_t kMax = std::numeric_limits<uInt>::max();
    const uInt in_size = static_cast<uInt>(std::min(in.size(), kMax));
    const uInt out_size = static_cast<uInt>(std::min(out.size(), kMax));
    // zlib declares next_in without const by default, but inflate does not write through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = in_size;
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = out_size;
    const int ret = inflate(&stream_, Z_NO_FLUSH);
    // inflate lowers both counts as it works, so the differences are what it used: 100 bytes
    // offered and 30 left means 70 consumed.
    const Step s{in_size - stream_.avail_in, out_size - stream_.avail_out, ret == Z_STREAM_END};
    if (ret == Z_DATA_ERROR) return fail(stream_.msg ? stream_.msg : "invalid compressed data");
    if (ret == Z_MEM_ERROR) return fail("cannot allocate memory");
    // Z_BUF_ERROR: no progress, which the caller reports once the image has ended.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return fail("zlib internal error");
    return s;
  }

 private:
  z_stream stream_{};
};

}  // namespace

std::unique_ptr<SegmentDecoder> make_gzip_decoder(BufferedInput& input) {
  return std::make_unique<GzipSegment>(input);
}

}  // namespace tovrel
