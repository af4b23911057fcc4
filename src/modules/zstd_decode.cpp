#include "modules/zstd_decode.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace tovrel {

namespace {

// The largest size a frame header may make us allocate ahead; a damaged header can claim anything.
constexpr unsigned long long kMaxSizeHint = 256ull << 20;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

}  // namespace

Result<std::string> decompress_zstd_fd(int fd) {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("Allocation error: not enough memory");

  std::vector<char> in_buffer(ZSTD_DStreamInSize());
  std::string out;
  size_t used = 0;
  bool any_input = false;
  size_t pending = 0;  // the decoder's last hint: 0 once a frame is complete
  for (;;) {
    const ssize_t n = ::read(fd, in_buffer.data(), in_buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(errno));
    }
    if (n == 0) break;
    ZSTD_inBuffer in{in_buffer.data(), static_cast<size_t>(n), 0};
    if (!any_input) {
      // A module is usually one frame that records its size: decode into exactly that much.
      const unsigned long long size = ZSTD_getFrameContentSize(in.src, in.size);
      if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= kMaxSizeHint) {
        out.resize(static_cast<size_t>(size));
      }
      any_input = true;
    }
    for (;;) {
      if (used == out.size()) out.resize(std::max(out.size() * 2, used + ZSTD_DStreamOutSize()));
      ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
      pending = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(pending)) return fail(ZSTD_getErrorName(pending));
      used += o.pos;
      if (in.pos < in.size) continue;
      // All input taken: stop unless a full output buffer may hold back more.
      if (pending == 0 || o.pos < o.size) break;
    }
  }
  if (!any_input) return fail("no zstd frame: the input is empty");
  if (pending != 0) return fail("truncated input: the last frame is incomplete");
  out.resize(used);
  return out;
}

}  // namespace tovrel
