/*
 * Offers buffered input to a format's step, consumes what it used and repeats until there is
 * output, an end or an error.
 */
#include "inspect/segment_decoder.h"

namespace tovrel {

Result<size_t> SegmentDecoder::read(std::span<char> buffer) {
  if (ended_ || buffer.empty()) return 0;
  for (;;) {
    auto in = input_.peek();
    if (!in) return fail(std::move(in.error()));
    auto s = step(*in, buffer);
    if (!s) return fail(std::move(s.error()));
    input_.consume(s->consumed);
    if (s->ended) {
      ended_ = true;
      return s->produced;
    }
    // Returning 0 would signal the end, so a step that only took input leads to another round.
    if (s->produced > 0) return s->produced;
    if (in->empty()) return fail("the image ends inside the compressed data");
    if (s->consumed == 0) return fail("the decoder is stuck");  // no library does this; never loop on it
  }
}

}  // namespace tovrel
