#include "modules/module_decompress.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "modules/zstd_frames.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;
using testing::zstd_frame;
using testing::zstd_skippable_frame;

// Decodes `bytes` as `form` from an anonymous in-memory file.
Result<std::string> decode(std::string_view bytes, ModuleCompression form = ModuleCompression::Zstd) {
  const int fd = ::memfd_create("module.ko", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  auto result = decompress_fd(fd, form);
  ::close(fd);
  return result;
}

// Bytes that compress well but not to nothing, larger than one output buffer of the decoder.
std::string module_like(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    data[i] = static_cast<char>(i % 7 == 0 ? (x >> 24) : "\x7f" "ELF\2\1\1"[i % 7]);
  }
  return data;
}

// The compression programs themselves, as kernel packages run them, are the oracle for each form.
struct Form {
  ModuleCompression form;
  // Each writes to standard output what it makes of the file named after these arguments.
  std::vector<std::string> compress;
  std::vector<std::string> decompress;
};
const Form kForms[] = {
    {ModuleCompression::Zstd, {"zstd", "-q", "--check", "-c"}, {"zstd", "-q", "-dc"}},
    {ModuleCompression::Xz, {"xz", "-q", "--check=crc32", "--lzma2=dict=1MiB", "-c"}, {"xz", "-q", "-dc"}},
    {ModuleCompression::Gzip, {"gzip", "-q", "-n", "-9", "-c"}, {"gzip", "-q", "-dc"}},
};

std::string run_on(const TempTree& t, std::vector<std::string> argv, std::string_view input, int* status = nullptr) {
  const auto file = t.write("input", input);
  argv.push_back(file.string());
  const auto r = testing::run_command(argv);
  if (status) {
    *status = r.status;
  } else {
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  return r.out;
}

TEST(DecompressModule, EveryFormAsItsProgramReadsIt) {
  TempTree t;
  const std::string big = module_like(1 << 20), small = "\x7f" "ELF module";
  for (const Form& f : kForms) {
    SCOPED_TRACE(std::string(compression_name(f.form)));
    const std::string one = run_on(t, f.compress, big), two = run_on(t, f.compress, small);
    const struct {
      std::string_view name;
      std::string input;
      std::string output;
    } cases[] = {
        {"one large stream", one, big},
        {"an empty module", run_on(t, f.compress, ""), ""},
        {"two one after the other", two + one, small + big},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      auto out = decode(c.input, f.form);
      ASSERT_OK(out);
      EXPECT_TRUE(*out == c.output) << "got " << out->size() << " bytes, want " << c.output.size();
      EXPECT_TRUE(run_on(t, f.decompress, c.input) == c.output) << "the program disagrees";
    }
  }
}

TEST(DecompressModule, EveryTruncationFailsUnlessItEndsAStream) {
  TempTree t;
  for (const Form& f : kForms) {
    SCOPED_TRACE(std::string(compression_name(f.form)));
    const std::string first = run_on(t, f.compress, "first stream");
    const std::string input = first + run_on(t, f.compress, module_like(2000));
    for (size_t cut = 0; cut < input.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto out = decode(std::string_view(input).substr(0, cut), f.form);
      if (cut == first.size()) {
        ASSERT_OK(out);
        EXPECT_EQ(*out, "first stream");
      } else if (out) {
        ADD_FAILURE() << "decoded " << out->size() << " bytes";
      }
    }
  }
}

TEST(DecompressModule, Errors) {
  TempTree t;
  const std::string xz = run_on(t, kForms[1].compress, "some module bytes");
  const std::string gz = run_on(t, kForms[2].compress, "some module bytes");
  std::string bad_zstd_check = zstd_frame("some module bytes"), bad_xz_check = xz, bad_gz_check = gz;
  bad_zstd_check.back() ^= 1;
  bad_xz_check[bad_xz_check.size() - 13] ^= 1;  // in the CRC-32 before the index
  bad_gz_check[gz.size() - 8] ^= 1;              // the trailer's CRC-32
  const std::string plain = "\x7f" "ELF plain module";
  using enum ModuleCompression;
  const struct {
    ModuleCompression form;
    std::string input;
    std::string_view error;
  } cases[] = {
      {Zstd, "", "no zstd frame: the input is empty"},
      {Zstd, zstd_frame("abc").substr(0, 6), "truncated input: the last frame is incomplete"},
      {Zstd, plain, "Unknown frame descriptor"},
      {Zstd, zstd_frame("abc") + "junk", "Unknown frame descriptor"},
      {Zstd, bad_zstd_check, "Restored data doesn't match checksum"},
      {Xz, "", "no xz stream: the input is empty"},
      {Xz, xz.substr(0, 20), "truncated input: the last stream is incomplete"},
      {Xz, plain, "file format not recognized"},
      {Xz, xz + "junk after the stream", "compressed data is corrupt"},
      {Xz, xz + std::string(3, '\0'), "compressed data is corrupt"},  // padding comes in fours
      {Xz, bad_xz_check, "compressed data is corrupt"},
      {Xz, zstd_frame("abc"), "file format not recognized"},
      {Gzip, "", "no gzip member: the input is empty"},
      {Gzip, gz.substr(0, 20), "truncated input: the last member is incomplete"},
      {Gzip, plain, "incorrect header check"},
      {Gzip, gz + "junk", "incorrect header check"},
      {Gzip, gz + std::string(4, '\0'), "incorrect header check"},
      {Gzip, bad_gz_check, "incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(compression_name(c.form)) + ": " + std::string(c.error));
    EXPECT_EQ(error_chain(decode(c.input, c.form)), c.error);
    // The form's own program does not take it as it is either (gzip only warns of trailing bytes,
    // and takes zeros after the last member as padding, which no module has).
    if (c.form != Zstd && !c.input.empty() && !c.input.ends_with(std::string(4, '\0'))) {
      int status = 0;
      run_on(t, kForms[c.form == Xz ? 1 : 2].decompress, c.input, &status);
      EXPECT_NE(status, 0);
    }
  }
}

TEST(DecompressModule, XzStreamPaddingIsSkipped) {
  TempTree t;
  const std::string a = run_on(t, kForms[1].compress, "first"), b = run_on(t, kForms[1].compress, " second");
  const std::string input = a + std::string(8, '\0') + b + std::string(4, '\0');
  auto out = decode(input, ModuleCompression::Xz);
  ASSERT_OK(out);
  EXPECT_EQ(*out, "first second");
  EXPECT_EQ(run_on(t, kForms[1].decompress, input), "first second");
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
    EXPECT_TRUE(*out == c.output) << "got " << out->size() << " bytes, want " << c.output.size();
  }
}

TEST(ModuleCompression, TheLastSuffixNamesTheForm) {
  using enum ModuleCompression;
  const std::pair<std::string_view, std::optional<ModuleCompression>> cases[] = {
      {"kernel/fs/ext4/ext4.ko.zst", Zstd}, {"kernel/fs/ext4/ext4.ko.xz", Xz}, {"kernel/fs/ext4/ext4.ko.gz", Gzip},
      {"kernel/fs/ext4/ext4.ko", std::nullopt}, {"a.ko.xz.zst", Zstd}, {"a.ko.zstd", std::nullopt},
      {"a.ko.bz2", std::nullopt}, {"a.kogz", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [path, form] : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(module_compression(path), form);
  }
}

}  // namespace
}  // namespace tovrel
