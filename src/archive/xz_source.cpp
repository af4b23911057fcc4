#include "archive/xz_source.h"

#include <unistd.h>

#include <cerrno>

namespace tovrel {
namespace {

Error decoder_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_DATA_ERROR: return Error("lzma data error");
    case LZMA_FORMAT_ERROR: return Error("stream/file format not recognized");
    case LZMA_OPTIONS_ERROR: return Error("invalid options");
    case LZMA_MEM_ERROR: return Error("can't allocate memory");
    case LZMA_PROG_ERROR: return Error("liblzma internal error");
    default: return Error("liblzma internal error");
  }
}

}  // namespace

Result<size_t> XzSource::read(std::span<char> buffer) {
  if (ended_ || buffer.empty()) return 0;
  for (;;) {
    if (pending_.empty() && !input_exhausted_) {
      ssize_t n;
      do {
        n = ::read(fd_, input_.data(), input_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(Error::os(errno));
      if (n == 0) input_exhausted_ = true;
      pending_ = std::span<const char>(input_.data(), static_cast<size_t>(n));
    }
    const auto step = decoder_.decode(pending_, buffer, input_exhausted_);
    pending_ = pending_.subspan(step.consumed);
    if (step.ret == LZMA_STREAM_END) {
      ended_ = true;
      return step.produced;
    }
    if (step.ret != LZMA_OK && step.ret != LZMA_BUF_ERROR) return fail(decoder_error(step.ret));
    if (step.produced > 0) return step.produced;
    if (step.consumed == 0 && input_exhausted_) return fail("premature eof");
    if (step.consumed == 0 && !pending_.empty()) return fail("corrupt xz stream");
  }
}

Result<void> XzSource::finish() {
  char discard[65536];
  for (;;) {
    auto n = read(discard);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return {};
  }
}

}  // namespace tovrel
