/*
 * Wraps a liblzma stream decoder whose state persists between calls while the buffers are supplied
 * anew each time. decode hands back the raw liblzma code, and xz_error turns a failing one into a
 * message.
 */
#include "archive/xz_decoder.h"

#include <new>

namespace tovrel {

XzDecoder::XzDecoder(uint32_t flags) {
  // Without a memory limit and with these flags, only a lack of memory makes this fail.
  if (lzma_stream_decoder(&stream_, UINT64_MAX, flags) != LZMA_OK) throw std::bad_alloc();
}

XzDecoder::~XzDecoder() { lzma_end(&stream_); }

XzDecoder::Step XzDecoder::decode(std::span<const char> in, std::span<char> out, bool finish) {
  stream_.next_in = reinterpret_cast<const uint8_t*>(in.data());
  stream_.avail_in = in.size();
  stream_.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream_.avail_out = out.size();
  // Once finish has been passed, liblzma expects it on the following calls too, with just the
  // unconsumed rest as input.
  const lzma_ret ret = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
  return Step{in.size() - stream_.avail_in, out.size() - stream_.avail_out, ret};
}

Error xz_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_DATA_ERROR: return Error("compressed data is corrupt");
    case LZMA_FORMAT_ERROR: return Error("file format not recognized");
    case LZMA_OPTIONS_ERROR: return Error("unsupported options");
    case LZMA_MEM_ERROR: return Error("cannot allocate memory");
    case LZMA_UNSUPPORTED_CHECK: return Error("unsupported type of integrity check");
    // LZMA_OK, LZMA_STREAM_END and LZMA_BUF_ERROR would land here too, so callers sort those out
    // first.
    default: return Error("liblzma internal error");
  }
}

}  // namespace tovrel
