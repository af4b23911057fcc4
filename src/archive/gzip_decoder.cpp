/*
 * Wraps zlib's inflate for gzip data arriving in pieces. The stream state lives from constructor
 * to destructor, while the buffers are set afresh on every decode call, so a caller passes
 * unconsumed input again.
 */
#include "archive/gzip_decoder.h"

#include <algorithm>
#include <limits>
#include <new>

namespace tovrel {

GzipDecoder::GzipDecoder() {
  // 16 + 15: a gzip header and trailer around the largest window.
  if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_); }

Result<GzipDecoder::Step> GzipDecoder::decode(std::span<const char> in, std::span<char> out) {
  // zlib counts in uInt, so larger spans are cut to its maximum; consumed and produced then show
  // how much was really handled.
  constexpr size_t kMax = std::numeric_limits<uInt>::max();
  const uInt in_size = static_cast<uInt>(std::min(in.size(), kMax));
  const uInt out_size = static_cast<uInt>(std::min(out.size(), kMax));
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_.avail_in = in_size;
  stream_.next_out = reinterpret_cast<Bytef*>(out.data());
  stream_.avail_out = out_size;
  const int ret = inflate(&stream_, Z_NO_FLUSH);
  // zlib counts down what is left: 100 bytes offered with 30 remaining means 70 consumed.
  const Step step{in_size - stream_.avail_in, out_size - stream_.avail_out, ret == Z_STREAM_END};
  switch (ret) {
    case Z_STREAM_END:
    case Z_OK:
    case Z_BUF_ERROR: return step;  // Z_BUF_ERROR: no progress, which the caller judges
    case Z_DATA_ERROR: return fail(stream_.msg ? stream_.msg : "invalid compressed data");
    case Z_NEED_DICT: return fail("a preset dictionary is needed");
    case Z_MEM_ERROR: return fail("cannot allocate memory");
    default: return fail("zlib internal error");
  }
}

Result<void> GzipDecoder::reset() {
  // Resetting keeps the window setting chosen in the constructor.
  if (inflateReset(&stream_) != Z_OK) return fail("zlib internal error");
  return {};
}

}  // namespace tovrel
