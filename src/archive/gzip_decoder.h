#pragma once
// One zlib decoder of gzip data, fed chunk after chunk: what every reader of gzip here decodes
// with (an image's gzip segments, .ko.gz modules). It decodes one member; reset() readies it for
// the next.

#include <zlib.h>

#include <cstddef>
#include <span>

#include "formats/error.h"

namespace tovrel {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool ended = false;  // the member has ended, its CRC-32 and length verified
  };
  // Decodes from `in` into `out` (each taken up to what zlib's counters hold). Errors: zlib's
  // description of bad data ("invalid compressed data" when it gives none), "cannot allocate
  // memory", "a preset dictionary is needed", "zlib internal error". No progress is no error.
  Result<Step> decode(std::span<const char> in, std::span<char> out);

  // Starts over, for a member that follows the one that ended.
  Result<void> reset();

 private:
  z_stream stream_{};
};

}  // namespace tovrel
