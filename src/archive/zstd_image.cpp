#include "archive/zstd_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "support/files.h"
#include "support/removed_on_signal.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

// Feeds bytes through the compressor into the file; the caller ends the frame with finish().
class ZstdFileSink : public ByteSink {
 public:
  ZstdFileSink(ZSTD_CCtx* cctx, int fd) : cctx_(cctx), fd_(fd), out_(ZSTD_CStreamOutSize()) {}

  Result<void> write_all(std::string_view bytes) override {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    // One call may take only part of the input, so the loop runs until all of it is consumed. The
    // compressor may keep bytes back, in which case out.pos is 0 and nothing is written yet.
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t rc = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return fail(zstd_error(rc));
      if (auto r = write_all_fd(fd_, out_.data(), out.pos); !r) return r;
    }
    return {};
  }

  Result<void> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      // With ZSTD_e_end the return value is a lower bound on the bytes still to be flushed. Zero
      // means the frame's end has been written out; any other value needs another round with an
      // empty buffer.
      const size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(remaining)) return fail(zstd_error(remaining));
      if (auto r = write_all_fd(fd_, out_.data(), out.pos); !r) return r;
      if (remaining == 0) return {};
    }
  }

 private:
  // Both are borrowed: compress_into owns the context, and write_zstd_image closes the descriptor.
  ZSTD_CCtx* cctx_;
  int fd_;
  std::vector<char> out_;
};

Result<void> compress_into(const ArchiveBuilder& archive, uint64_t size, int fd, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return fail(Error("Allocation error: not enough memory").context("failed to create zstd encoder"));
  if (size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(rc)) {
    return fail(zstd_error(rc).context("failed to create zstd encoder"));
  }
  if (size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1); ZSTD_isError(rc)) {
    return fail(zstd_error(rc).context("failed to enable zstd checksum"));
  }
  // zstd fails the stream if the bytes it receives differ from this count, so size must be exactly
  // what write_cpio sends below. It has to be set before the first byte is compressed.
  if (size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size); ZSTD_isError(rc)) {
    return fail(zstd_error(rc).context("failed to create zstd encoder"));
  }
  ZstdFileSink sink(cctx.get(), fd);
  if (auto r = archive.write_cpio(sink); !r) return r;
  if (auto r = sink.finish(); !r) return fail(std::move(r.error()).context("failed to finalize zstd stream"));
  return {};
}

bool holds_private_file(const ArchiveBuilder& archive) {
  for (const auto& [path, entry] : archive.entries()) {
    if (const auto* file = std::get_if<File>(&entry); file && ((file->mode & 0004) == 0 || file->private_on_host)) return true;
  }
  return false;
}

}  // namespace

Result<void> write_zstd_image(const ArchiveBuilder& archive, const fs::path& output, int level,
                              std::string_view in_front) {
  auto size = archive.cpio_size();
  if (!size) return fail(std::move(size.error()));
  const std::string name = shown(output);

  auto temp = create_temporary_beside(output);
  if (!temp) return fail(std::move(temp.error()).context("failed to create output image " + name));
  const auto [fd, temp_path] = *temp;
  // A TERM or INT while the image is written leaves no partial file beside the earlier image.
  const RemovedOnSignal removed(temp_path);
  // An image that holds a file others may not read (a key file) is as secret as that file,
  // whatever the umask lets others do.
  if (holds_private_file(archive) && ::fchmod(fd, 0600) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail_os("failed to create output image " + name, saved);
  }

  Result<void> result = write_all_fd(fd, in_front.data(), in_front.size());
  if (!result) result = fail(std::move(result.error()).context("failed to write the early archive"));
  if (result) result = compress_into(archive, *size, fd, level);
  if (!result) result = fail(std::move(result.error()).context("failed to write output image " + name));
  // The image must be on the disk before it replaces the one that booted the machine.
  if (result && ::fsync(fd) != 0) result = fail_os("failed to finalize zstd stream", errno);
  if (::close(fd) != 0 && result) result = fail_os("failed to finalize zstd stream", errno);
  if (result && ::rename(temp_path.c_str(), output.c_str()) != 0) {
    result = fail_os("failed to create output image " + name, errno);
  }
  if (!result) {
    ::unlink(temp_path.c_str());
    return result;
  }
  // The rename is on the disk once the directory is: a crash must not bring the old name back.
  const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    const bool synced = ::fsync(dir_fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
    const int saved = errno;
    ::close(dir_fd);
    if (!synced) return fail_os("failed to sync the directory of output image " + name, saved);
  }
  return result;
}

}  // namespace tovrel
