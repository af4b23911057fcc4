#include "archive/xz_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/backend_archive.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// Everything the source yields, `chunk` bytes asked for at a time.
Result<std::string> drain(XzSource& source, size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    auto n = source.read(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out;
    out.append(buffer, 0, *n);
  }
}

class FileFd {
 public:
  explicit FileFd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string sample_data() {
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    data += static_cast<char>(i % 3 ? 'a' + (x >> 16) % 4 : (x >> 24));
  }
  return data;
}

TEST(XzSource, YieldsWhatXzCompressedWhateverTheReadSize) {
  TempTree t;
  const std::string data = sample_data();
  t.write("data", data);
  // Several blocks, so that input crosses the 8 KiB reads and block boundaries in many places.
  const auto r = testing::run_command({"xz", "-k", "-T1", "--block-size=30000", t.path("data").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{512}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    FileFd fd(t.path("data.xz"));
    XzSource source(fd.get());
    const auto got = drain(source, chunk);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == data) << got->size() << " bytes instead of " << data.size();
  }
}

TEST(XzSource, ReadsOneStreamOnlyAndFinishVerifiesTheRest) {
  TempTree t;
  const std::string first = testing::xz_compress("first"), second = testing::xz_compress("second");
  t.write("two.xz", first + second);
  {
    FileFd fd(t.path("two.xz"));
    XzSource source(fd.get());
    const auto got = drain(source, 100);
    ASSERT_OK(got);
    EXPECT_EQ(*got, "first");
  }
  // Reading part of the data and then finishing checks the stream up to its footer.
  std::string damaged = testing::xz_compress(sample_data());
  damaged[damaged.size() - 1] ^= 1;  // the footer's magic
  t.write("damaged.xz", damaged);
  FileFd fd(t.path("damaged.xz"));
  XzSource source(fd.get());
  char buffer[100];
  ASSERT_OK(source.read(buffer));
  EXPECT_EQ(error_chain(source.finish()), "lzma data error");
}

}  // namespace
}  // namespace tovrel
