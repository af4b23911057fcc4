/*
 * Checks the newc cpio archives that ArchiveBuilder and write_newc_entry produce, down to single
 * bytes. Some tests compare the output with headers spelled out by hand or with computed sizes;
 * others read the archive back through read_newc and look at names, modes and data. The sinks
 * stand in for an output file: StringSink collects the bytes, and FailingSink breaks off at a
 * chosen write.
 */
#include "archive/archive_builder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "archive/newc.h"
#include "support/newc_reader.h"
#include "support/result.h"

namespace tovrel {
namespace {

using testing::newc_by_name;
using testing::read_newc;

// A write error marks the test as failed but does not stop it, so the caller may then compare a
// partial archive.
std::string cpio_of(const ArchiveBuilder& builder) {
  StringSink sink;
  EXPECT_OK(builder.write_cpio(sink));
  return sink.data();
}

// A header written out by hand: magic, then the 13 fields in order.
std::string header(uint32_t ino, uint32_t mode, uint32_t nlink, uint32_t mtime, uint32_t filesize, uint32_t namesize) {
  // The magic has 6 characters and the 13 fields have 8 hex digits each, 110 in all; the extra
  // byte is for snprintf's NUL, which the returned string leaves out.
  char buffer[111];
  snprintf(buffer, sizeof buffer, "070701%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x", ino, mode, 0u, 0u,
           nlink, mtime, filesize, 0u, 0u, 0u, 0u, namesize, 0u);
  return std::string(buffer, 110);
}

TEST(NormalizeArchivePath, Table) {
  // Empty and "." components vanish, while ".." and backslashes are kept as they are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"/", ""},           {"//", ""},           {".", ""},
      {"./", ""},        {"/usr//bin/", "usr/bin"}, {"usr/./bin", "usr/bin"}, {"a/../b", "a/../b"},
      {"///etc", "etc"}, {"a\\b/./c", "a\\b/c"},    {"./.hidden/.", ".hidden"}, {"..", ".."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(normalize_archive_path(in), want);
  }
}

TEST(WriteCpio, WorkedExampleIsExactly240Bytes) {
  ArchiveBuilder builder(1700000000);
  builder.add_dir("bin", 0755);
  // The name size 4 counts the NUL of "bin". Header and name take 114 bytes, padded to 116; the
  // trailer takes 110 + 11 = 121, padded to 124; together 240. The explicit lengths keep the NULs
  // inside the literals.
  const std::string expected = header(1, 040755, 2, 1700000000, 0, 4) + std::string("bin\0\0\0", 6) +
                               header(2, 0100000, 1, 1700000000, 0, 11) + std::string("TRAILER!!!\0\0\0\0", 14);
  ASSERT_EQ(expected.size(), 240u);
  EXPECT_EQ(cpio_of(builder), expected);
  // Octal 040755 is hex 41ed.
  EXPECT_NE(expected.find("000041ed"), std::string::npos);  // lower-case hex
  EXPECT_EQ(builder.cpio_size().value(), 240u);
}

TEST(WriteCpio, EmptyArchiveIsTheTrailerAlone) {
  ArchiveBuilder builder(0);
  // The trailer takes the next inode number, which is 1 when nothing comes before it.
  const std::string expected = header(1, 0100000, 1, 0, 0, 11) + std::string("TRAILER!!!\0\0\0\0", 14);
  EXPECT_EQ(cpio_of(builder), expected);
  EXPECT_EQ(expected.size(), 124u);
}

TEST(WriteCpio, NamePaddingForLengthsOneToEight) {
  for (size_t length = 1; length <= 8; ++length) {
    SCOPED_TRACE(length);
    StringSink sink;
    ASSERT_OK(write_newc_entry(sink, 1, 0100644, 0, std::string(length, 'n'), {}));
    const size_t head = 110 + length + 1;
    // The outer modulo turns a padding of 4 into 0. A name of length 1 gives 112 and needs none;
    // length 6 gives 117 and needs 3.
    EXPECT_EQ(sink.data().size(), head + (4 - head % 4) % 4);
    EXPECT_EQ(sink.data().size() % 4, 0u);
  }
  // Names of length 2 to 5 all end at 116 bytes.
  for (size_t length = 2; length <= 5; ++length) {
    StringSink sink;
    ASSERT_OK(write_newc_entry(sink, 1, 0100644, 0, std::string(length, 'n'), {}));
    EXPECT_EQ(sink.data().size(), 116u) << length;
  }
}

TEST(WriteCpio, DataPaddingAndRecordSizeAgree) {
  for (size_t data_length : {0u, 1u, 2u, 3u, 4u, 5u, 1000u}) {
    SCOPED_TRACE(data_length);
    StringSink sink;
    ASSERT_OK(write_newc_entry(sink, 7, 0100644, 3, "file", std::string(data_length, 'x')));
    // newc_record_size takes the name's length without its NUL, so "file" counts as 4. With 5 data
    // bytes the record is 116 + 8 = 124 bytes.
    EXPECT_EQ(sink.data().size(), newc_record_size(4, data_length));
    EXPECT_EQ(sink.data().size() % 4, 0u);
    // A zero-length file writes no data and no data alignment.
    if (data_length == 0) {
      EXPECT_EQ(sink.data().size(), 116u);
    }
  }
}

TEST(ArchiveBuilder, ParentsAreCreatedAndWrittenInOrder) {
  ArchiveBuilder builder(5);
  // The mode 0700 applies to "a/b/c" alone; its parent "a" is expected with 0755.
  builder.add_dir("a/b/c", 0700);
  builder.add_file("etc-x", 0644, "x");
  builder.add_file("etc/a", 0600, "a");
  builder.add_file("etc2", 0644, "");
  auto records = read_newc(cpio_of(builder));
  ASSERT_TRUE(records);
  std::vector<std::string> names;
  for (const auto& r : *records) names.push_back(r.name);
  // The order is by the bytes of the whole path: '-' sorts before '/', and '/' before '2', so
  // "etc-x" comes between "etc" and "etc/a".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/b", "a/b/c", "etc", "etc-x", "etc/a", "etc2", "TRAILER!!!"}));
  // Inode numbers run from 1 without gaps, and the trailer is included.
  for (size_t i = 0; i < records->size(); ++i) EXPECT_EQ((*records)[i].ino, i + 1);
  const auto by_name = newc_by_name(*records);
  EXPECT_EQ(by_name.at("a").mode, 040755u);
  EXPECT_EQ(by_name.at("a/b/c").mode, 040700u);
  EXPECT_EQ(by_name.at("etc/a").mode, 0100600u);
  EXPECT_EQ(by_name.at("etc/a").nlink, 1u);
  EXPECT_EQ(by_name.at("a").nlink, 2u);
  for (const auto& r : *records) EXPECT_EQ(r.mtime, 5u);
}

TEST(ArchiveBuilder, ReplacementRules) {
  ArchiveBuilder builder(0);
  builder.add_file("f", 0600, "first");
  builder.add_dir("f", 0700);  // a file stays a file
  // A second file under the same name replaces both the mode and the data.
  builder.add_file("f", 0640, "second");
  builder.add_dir("d/child", 0700);
  builder.add_file("d", 0644, "now a file");  // its former child is still written
  builder.add_symlink("s", "target", 0777);
  builder.add_dir("", 0700);
  builder.add_dir("/", 0700);
  builder.add_dir("./", 0700);
  builder.add_file("", 0644, "nameless");  // would be a record without a name

  const auto by_name = newc_by_name(*read_newc(cpio_of(builder)));
  // The expected names are d, d/child, f and s. The empty paths add nothing, and the trailer is
  // not counted.
  EXPECT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name.at("f").mode, 0100640u);
  EXPECT_EQ(by_name.at("f").data, "second");
  EXPECT_EQ(by_name.at("d").mode, 0100644u);
  EXPECT_EQ(by_name.at("d/child").mode, 040700u);
  EXPECT_EQ(by_name.at("s").mode, 0120777u);
  EXPECT_EQ(by_name.at("s").data, "target");  // the target without a NUL
}

// A sink that fails on its n-th call.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  Result<void> write_all(std::string_view bytes) override {
    // Calls are counted from 1, and the failing call records nothing. Later calls would succeed
    // again, so a writer that carried on after the error would show up in written().
    if (++calls_ == fail_at_) return fail("disk full");
    written_.append(bytes);
    return {};
  }
  const std::string& written() const { return written_; }

 private:
  int fail_at_;
  int calls_ = 0;
  std::string written_;
};

TEST(WriteCpio, StopsAtTheFirstWriteErrorWithoutATrailer) {
  ArchiveBuilder builder(0);
  builder.add_dir("a", 0755);
  builder.add_dir("b", 0755);
  builder.add_file("c", 0644, "data");
  // Each directory record takes three writes (header, name, NUL; no padding for one-letter names
  // beyond the NUL's own), so the 7th call is the third record's header.
  FailingSink sink(7);
  auto result = builder.write_cpio(sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "disk full");
  // Two records of 112 bytes each, 224 in all, were complete before the failure.
  EXPECT_EQ(sink.written().size(), 2 * newc_record_size(1, 0));
  EXPECT_EQ(sink.written().find("TRAILER"), std::string::npos);
}

TEST(WriteCpio, RefusesContentsOf4GiB) {
  // Reserved, never touched: the writer must refuse before reading a byte.
  const size_t size = size_t{1} << 32;
  // 4 GiB is one more than a 32-bit size field can hold. MAP_NORESERVE asks for the address range
  // without setting aside swap space for it.
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  StringSink sink;
  auto result = write_newc_entry(sink, 1, 0100644, 0, "big", {static_cast<const char*>(region), size});
  munmap(region, size);
  ASSERT_FALSE(result);
  // Even the header must not have been written, since a refused entry would otherwise leave a
  // broken record.
  EXPECT_TRUE(sink.data().empty());
  // The first argument's limit is one lower than the second's, which fits a name size that counts
  // the NUL: 0xFFFFFFFE + 1 is the largest 32-bit value.
  EXPECT_TRUE(newc_fits(0xFFFFFFFEu, 0xFFFFFFFFu));
  EXPECT_FALSE(newc_fits(0xFFFFFFFFu, 0));
}

}  // namespace
}  // namespace tovrel
