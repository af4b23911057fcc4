#include "modules/module_decompress.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "archive/gzip_decoder.h"
#include "archive/xz_decoder.h"

namespace tovrel {

namespace {

// The largest size a header or the file's size may make us allocate ahead; a damaged header can
// claim anything.
constexpr unsigned long long kMaxSizeHint = 256ull << 20;
constexpr size_t kInputSize = 1 << 16;
constexpr size_t kMinOutput = 1 << 16;

struct Progress {
  size_t consumed = 0;
  size_t produced = 0;
};

// One form's decoder, fed the file chunk after chunk.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out` (not empty). `end`: the file has ended and `in` is empty; the
  // decoder gives what it still holds.
  virtual Result<Progress> step(std::span<const char> in, std::span<char> out, bool end) = 0;
  // Whether the input taken so far ends exactly where a frame, stream or member ends.
  virtual bool complete() const = 0;
  // The size of the output to allocate first, from the file's first bytes and its size.
  virtual size_t size_hint(std::span<const char> first, size_t file_size) const = 0;
  // What the format calls one unit of it, for messages: "frame", "stream", "member".
  virtual std::string_view unit() const = 0;
};

class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder() : dctx_(ZSTD_createDCtx()) {
    if (!dctx_) throw std::bad_alloc();
  }

  Result<Progress> step(std::span<const char> in, std::span<char> out, bool end) override {
    // The decoder holds nothing back once a frame is complete, nor is there more to give at the end.
    if (in.empty() && (end || pending_ == 0)) return Progress{};
    ZSTD_inBuffer i{in.data(), in.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    pending_ = ZSTD_decompressStream(dctx_.get(), &o, &i);
    if (ZSTD_isError(pending_)) return fail(ZSTD_getErrorName(pending_));
    return Progress{i.pos, o.pos};
  }
  bool complete() const override { return pending_ == 0; }
  size_t size_hint(std::span<const char> first, size_t) const override {
    // A module is usually one frame that records its size: decode into exactly that much.
    const unsigned long long size = ZSTD_getFrameContentSize(first.data(), first.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > kMaxSizeHint) return 0;
    return static_cast<size_t>(size);
  }
  std::string_view unit() const override { return "frame"; }

 private:
  struct DCtxDeleter {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
  };
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
  size_t pending_ = 0;  // the decoder's last hint: 0 once a frame is complete
};

// A compressed module is a few times smaller than the module.
size_t ratio_hint(size_t file_size) {
  return static_cast<size_t>(std::min<unsigned long long>(file_size * 4ull, kMaxSizeHint));
}

class XzFile : public Decoder {
 public:
  Result<Progress> step(std::span<const char> in, std::span<char> out, bool end) override {
    if (ended_) {
      if (!in.empty()) return fail("liblzma internal error");  // LZMA_FINISH comes only after the last byte
      return Progress{};
    }
    // Only LZMA_FINISH lets the decoder tell the end of the last stream from a pause in the input.
    const auto step = decoder_.decode(in, out, end);
    const Progress p{step.consumed, step.produced};
    switch (step.ret) {
      case LZMA_STREAM_END: ended_ = true; return p;
      case LZMA_OK:
      case LZMA_BUF_ERROR: return p;  // no progress: at the end, the input was cut short
      default: return fail(xz_error(step.ret));
    }
  }
  bool complete() const override { return ended_; }
  size_t size_hint(std::span<const char>, size_t file_size) const override { return ratio_hint(file_size); }
  std::string_view unit() const override { return "stream"; }

 private:
  XzDecoder decoder_{LZMA_CONCATENATED};
  bool ended_ = false;
};

class GzipFile : public Decoder {
 public:
  Result<Progress> step(std::span<const char> in, std::span<char> out, bool) override {
    if (member_ended_) {
      if (in.empty()) return Progress{};
      // More bytes after a member: they must be the next member.
      if (auto reset = decoder_.reset(); !reset) return fail(std::move(reset.error()));
      member_ended_ = false;
    }
    // No progress (zlib's Z_BUF_ERROR): at the end, the input was cut short.
    auto step = decoder_.decode(in, out);
    if (!step) return fail(std::move(step.error()));
    member_ended_ = step->ended;
    return Progress{step->consumed, step->produced};
  }
  bool complete() const override { return member_ended_; }
  size_t size_hint(std::span<const char>, size_t file_size) const override { return ratio_hint(file_size); }
  std::string_view unit() const override { return "member"; }

 private:
  GzipDecoder decoder_;
  bool member_ended_ = false;
};

std::unique_ptr<Decoder> make_decoder(ModuleCompression form) {
  switch (form) {
    case ModuleCompression::Zstd: return std::make_unique<ZstdDecoder>();
    case ModuleCompression::Xz: return std::make_unique<XzFile>();
    case ModuleCompression::Gzip: return std::make_unique<GzipFile>();
  }
  return nullptr;
}

}  // namespace

std::optional<ModuleCompression> module_compression(std::string_view path) {
  for (const ModuleCompression form : {ModuleCompression::Zstd, ModuleCompression::Xz, ModuleCompression::Gzip}) {
    if (path.ends_with(compression_suffix(form))) return form;
  }
  return std::nullopt;
}

std::string_view compression_suffix(ModuleCompression form) {
  switch (form) {
    case ModuleCompression::Zstd: return ".zst";
    case ModuleCompression::Xz: return ".xz";
    case ModuleCompression::Gzip: return ".gz";
  }
  return "";
}

std::string_view compression_name(ModuleCompression form) {
  switch (form) {
    case ModuleCompression::Zstd: return "zstd";
    case ModuleCompression::Xz: return "xz";
    case ModuleCompression::Gzip: return "gzip";
  }
  return "";
}

Result<std::string> decompress_fd(int fd, ModuleCompression form) {
  const std::unique_ptr<Decoder> decoder = make_decoder(form);
  struct stat st{};
  const size_t file_size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;

  std::vector<char> in_buffer(kInputSize);
  std::string out;
  size_t used = 0;
  bool any_input = false;
  for (bool end = false; !end;) {
    const ssize_t n = ::read(fd, in_buffer.data(), in_buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(errno));
    }
    end = n == 0;
    std::span<const char> in(in_buffer.data(), static_cast<size_t>(n));
    if (!any_input && !end) {
      out.resize(decoder->size_hint(in, file_size));
      any_input = true;
    }
    for (;;) {
      if (used == out.size()) out.resize(std::max(out.size() * 2, used + kMinOutput));
      const std::span<char> space(out.data() + used, out.size() - used);
      auto p = decoder->step(in, space, end);
      if (!p) return fail(std::move(p.error()));
      used += p->produced;
      in = in.subspan(p->consumed);
      if (!in.empty()) {
        if (p->consumed == 0 && p->produced == 0) return fail("the decoder made no progress");
        continue;
      }
      // All input taken: go on only while a full output buffer may hold back more.
      if (p->produced < space.size()) break;
    }
  }
  const std::string name(compression_name(form)), unit(decoder->unit());
  if (!any_input) return fail("no " + name + " " + unit + ": the input is empty");
  if (!decoder->complete()) return fail("truncated input: the last " + unit + " is incomplete");
  out.resize(used);
  return out;
}

}  // namespace tovrel
