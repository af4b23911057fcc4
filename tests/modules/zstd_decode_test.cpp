/*
 * Writes zstd data, built with libzstd and in places damaged, to an in-memory file and checks what
 * decompress_zstd_fd makes of it. Each test goes through decode(), which owns the descriptor and
 * hands back the decoder's result unchanged. Good input is compared byte for byte, bad input by
 * the text of its error chain or just by failing.
 */
#include "modules/zstd_decode.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "modules/zstd_frames.h"
#include "support/result.h"

namespace tovrel {
namespace {

using testing::zstd_frame;
using testing::zstd_skippable_frame;

// Decodes `bytes` from an anonymous in-memory file.
Result<std::string> decode(std::string_view bytes) {
  const int fd = ::memfd_create("module.ko.zst", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  // The write left the offset at the end, where a read would find nothing, hence the rewind before
  // this call.
  auto result = decompress_zstd_fd(fd);
  ::close(fd);
  return result;
}

// Bytes that compress well but not to nothing, larger than one output buffer of the decoder.
std::string module_like(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    // Position 0 of each group of seven takes the top byte of the generator, the others a fixed
    // header byte: i = 7 is pseudo-random, i = 8 is 'E'. The literal is split after \x7f because E
    // would otherwise be read as another hex digit.
    data[i] = static_cast<char>(i % 7 == 0 ? (x >> 24) : "\x7f" "ELF\2\1\1"[i % 7]);
  }
  return data;
}

TEST(DecompressZstd, FramesOneAfterAnother) {
  const std::string big = module_like(3 << 20);
  const struct {
    std::string_view name;
    std::string input;
    std::string output;
  } cases[] = {
      {"one frame", zstd_frame("\x7f" "ELF module"), "\x7f" "ELF module"},
      {"frame without its size", zstd_frame(big, false), big},
      {"large frame with its size", zstd_frame(big), big},
      {"empty frame", zstd_frame(""), ""},
      {"two frames and a skippable one", zstd_frame("first ") + zstd_skippable_frame("note") + zstd_frame(big),
       "first " + big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto out = decode(c.input);
    ASSERT_OK(out);
    // A plain comparison keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(*out == c.output) << "got " << out->size() << " bytes, want " << c.output.size();
  }
}

TEST(DecompressZstd, EveryTruncationFailsUnlessItEndsAFrame) {
  const std::string first = zstd_frame("first frame");
  const std::string input = first + zstd_frame(module_like(2000));
  for (size_t cut = 0; cut < input.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto out = decode(std::string_view(input).substr(0, cut));
    if (cut == first.size()) {
      ASSERT_OK(out);
      EXPECT_EQ(*out, "first frame");
    } else if (out) {
      ADD_FAILURE() << "decoded " << out->size() << " bytes";
    }
  }
}

TEST(DecompressZstd, Errors) {
  std::string bad_checksum = zstd_frame("some module bytes");
  // The frame ends in its checksum, so flipping a bit there leaves the compressed data decodable
  // and only the comparison fails.
  bad_checksum.back() ^= 1;
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "no zstd frame: the input is empty"},
      {zstd_frame("abc").substr(0, 6), "truncated input: the last frame is incomplete"},
      {"\x7f" "ELF plain module", "Unknown frame descriptor"},
      {zstd_frame("abc") + "junk", "Unknown frame descriptor"},
      {bad_checksum, "Restored data doesn't match checksum"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(error_chain(decode(input)), error);
  }
}

}  // namespace
}  // namespace tovrel
