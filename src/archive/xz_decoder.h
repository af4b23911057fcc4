#pragma once
// One liblzma decoder of .xz data, fed chunk after chunk: what every reader of xz here decodes
// with (the backend archive, an image's xz segments, .ko.xz modules). No memory limit.

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/error.h"

namespace tovrel {

class XzDecoder {
 public:
  // `flags` as lzma_stream_decoder takes them: 0 for one stream, LZMA_CONCATENATED for every
  // stream of a file, LZMA_TELL_UNSUPPORTED_CHECK to hear of a check it cannot verify.
  explicit XzDecoder(uint32_t flags);
  ~XzDecoder();
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    lzma_ret ret = LZMA_OK;  // LZMA_STREAM_END once the (last) stream has ended and its check passed
  };
  // Decodes from `in` into `out`. `finish`: nothing follows `in`, so that the decoder can tell
  // the end of the data from a pause in it (LZMA_FINISH).
  Step decode(std::span<const char> in, std::span<char> out, bool finish);

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// What liblzma's failure means, in xz(1)'s words: "compressed data is corrupt", "file format not
// recognized", ...
Error xz_error(lzma_ret ret);

}  // namespace tovrel
