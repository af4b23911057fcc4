#pragma once
// zstd frames made with libzstd itself, for module fixtures.

#include <zstd.h>

#include <string>
#include <string_view>

namespace tovrel::testing {

// One frame with a content checksum; the content size is recorded unless `record_size` is false.
inline std::string zstd_frame(std::string_view data, bool record_size = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A skippable frame: magic 0x184D2A50, a little-endian length, then that many bytes.
inline std::string zstd_skippable_frame(std::string_view payload) {
  std::string out("\x50\x2a\x4d\x18", 4);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return out + std::string(payload);
}

}  // namespace tovrel::testing
