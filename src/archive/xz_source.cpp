/*
 * Decodes one xz stream piece by piece: read() refills a small input buffer from the descriptor,
 * runs the decoder straight into the caller's buffer and returns as soon as it has produced a
 * byte, and finish() calls it until it returns 0. The decoder, the input it has not yet consumed
 * and the two end flags carry over between calls, so a call resumes exactly where the last one
 * stopped.
 */
#include "archive/xz_source.h"

#include <unistd.h>

#include <cerrno>
#include <new>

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

XzSource::XzSource(int fd) : fd_(fd) {
  // With no memory limit and no flags, creating the decoder can only fail for lack of memory.
  if (lzma_stream_decoder(&stream_, UINT64_MAX, 0) != LZMA_OK) throw std::bad_alloc();
}

XzSource::~XzSource() { lzma_end(&stream_); }

Result<size_t> XzSource::read(std::span<char> buffer) {
  // For an empty buffer, 0 does not mean that the stream has ended.
  if (ended_ || buffer.empty()) return 0;
  stream_.next_out = reinterpret_cast<uint8_t*>(buffer.data());
  stream_.avail_out = buffer.size();
  for (;;) {
    if (stream_.avail_in == 0 && !input_exhausted_) {
      ssize_t n;
      do {
        n = ::read(fd_, input_.data(), input_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(Error::os(errno));
      if (n == 0) input_exhausted_ = true;
      stream_.next_in = input_.data();
      stream_.avail_in = static_cast<size_t>(n);
    }
    const size_t in_before = stream_.avail_in, out_before = stream_.avail_out;
    const lzma_ret ret = lzma_code(&stream_, input_exhausted_ ? LZMA_FINISH : LZMA_RUN);
    const size_t produced = buffer.size() - stream_.avail_out;
    // The last bytes may arrive together with the end: they are returned now, and the flag makes
    // the next call return 0.
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
      return produced;
    }
    // LZMA_BUF_ERROR only says that this call could not progress, so the checks below decide
    // whether that is final.
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return fail(decoder_error(ret));
    if (produced > 0) return produced;
    const bool progress = stream_.avail_in != in_before || stream_.avail_out != out_before;
    if (!progress && input_exhausted_) return fail("premature eof");
    if (!progress && stream_.avail_in > 0) return fail("corrupt xz stream");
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
