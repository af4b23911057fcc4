/*
 * Runs list_image over whole images held in memory and checks which entry names it reports and how
 * it fails. Archives come from ArchiveBuilder and are compressed by the zstd, xz and gzip
 * programs, so these must be installed. The list helper gathers names through the callback and
 * keeps them when an error follows, which lets a test check both. The fault tests then damage or
 * cut such images at chosen bytes.
 */
#include "inspect/image_lister.h"

#include <gtest/gtest.h>

#include "archive/archive_builder.h"
#include "inspect/segment_format.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// Each file holds its own path and a newline, so "a/1" has 4 bytes of data. The builder also adds
// parent directories, which is why "a" is listed before "a/1".
std::string archive_of(std::initializer_list<std::string_view> files) {
  ArchiveBuilder builder(0);
  for (const auto path : files) builder.add_file(path, 0644, std::string(path) + "\n");
  StringSink sink;
  EXPECT_OK(builder.write_cpio(sink));
  return sink.data();
}

// `bytes` through a real compressor: `command` reads standard input and writes standard output.
std::string compressed(const std::string& command, std::string_view bytes) {
  TempTree t;
  t.write("in", bytes);
  // The input goes through a file in the temporary tree, which is also where the command runs, so
  // the relative name "in" resolves.
  const auto r = testing::run_command({"sh", "-c", command + " < in"}, t.root());
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return r.out;
}

// The check options matter to the fault tests: --check ends the zstd frame with a checksum, and
// crc32 gives the xz block a check of 4 bytes. For gzip, -n leaves the name and time out of the
// header.
std::string zstd(std::string_view bytes) { return compressed("zstd -q -c --check", bytes); }
std::string xz(std::string_view bytes) { return compressed("xz -c --check=crc32", bytes); }
std::string gzip(std::string_view bytes) { return compressed("gzip -c -n", bytes); }

struct Listing {
  std::vector<std::string> names;
  std::optional<std::string> error;
};

Listing list(std::string_view image) {
  StringSource source(image);
  Listing listing;
  auto r = list_image(source, [&](const NewcEntry& e) { listing.names.push_back(e.name); });
  // Names gathered before the failure stay in the listing beside the error.
  if (!r) listing.error = r.error().chain();
  return listing;
}

TEST(DetectSegmentFormat, Magics) {
  // The xz and lzma magics hold NUL bytes, so their views are given explicit lengths; a plain
  // literal would end at the first NUL.
  const std::pair<std::string_view, std::optional<SegmentFormat>> cases[] = {
      {"070701", SegmentFormat::Newc},
      {"070702", SegmentFormat::Newc},
      {"070707", std::nullopt},
      {"07070", std::nullopt},  // too short to tell
      {"\x28\xb5\x2f\xfd", SegmentFormat::Zstd},
      {"\x28\xb5\x2f", std::nullopt},
      {"\x50\x2a\x4d\x18", std::nullopt},  // a skippable zstd frame is not a segment
      {std::string_view("\xfd" "7zXZ\0", 6), SegmentFormat::Xz},
      {"\x1f\x8b\x08", SegmentFormat::Gzip},
      {"BZh91AY&SY", SegmentFormat::Bzip2},
      {std::string_view("\x5d\0\0\x80\0", 5), SegmentFormat::Lzma},
      {"\x89LZO\0", SegmentFormat::Lzo},
      {"\x02\x21\x4c\x18", SegmentFormat::Lz4},
      {"hello", std::nullopt},
  };
  for (const auto& [head, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(head));
    EXPECT_EQ(detect_segment_format(head), want);
  }
}

// Segment after segment, zero padding between them, archives after archives inside one, as the
// kernel unpacks them.
TEST(ListImage, Segments) {
  const std::string a = archive_of({"a/1", "a/2"}), b = archive_of({"b"});
  // Five is not a multiple of four, so this padding shifts a following compressed segment by an
  // odd amount; such segments need no 4-byte alignment, unlike a bare archive.
  const std::string zeros(5, '\0');
  const std::vector<std::string> a_names = {"a", "a/1", "a/2"};
  const std::vector<std::string> ab_names = {"a", "a/1", "a/2", "b"};
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> names;
  };
  // The archive b takes 240 bytes: 116 for the file's record and 124 for the trailer. Padding it
  // to 512 therefore adds 272 zeros. In the case with two archives in one segment, the zeros
  // between them are inside the compressed data.
  const Case cases[] = {
      {"uncompressed", a, a_names},
      {"zstd", zstd(a), a_names},
      {"xz", xz(a), a_names},
      {"gzip", gzip(a), a_names},
      {"early archive, then zstd", b + zstd(a), {"b", "a", "a/1", "a/2"}},
      {"early archive padded as cpio pads it", b + std::string(512 - b.size() % 512, '\0') + xz(a),
       {"b", "a", "a/1", "a/2"}},
      {"gzip, padding, xz, zstd", gzip(a) + zeros + xz(b) + zstd(b), {"a", "a/1", "a/2", "b", "b"}},
      {"two archives in one segment", zstd(a + std::string(8, '\0') + b), ab_names},
      {"zero padding after the last segment", zstd(a) + zeros, a_names},
      {"leading zeros", std::string(4, '\0') + a, a_names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Listing l = list(c.image);
    EXPECT_EQ(l.error, std::nullopt);
    EXPECT_EQ(l.names, c.names);
  }
}

TEST(ListImage, Faults) {
  const std::string a = archive_of({"a/1"});
  // An empty vector demands that no name was listed, while nullopt in a case leaves the names
  // unchecked.
  const std::vector<std::string> a_names = {"a", "a/1"}, nothing;
  std::string bad_zstd_checksum = zstd(a);
  // The last byte belongs to the frame's checksum, so the compressed blocks stay valid and only
  // the final comparison fails.
  bad_zstd_checksum.back() ^= 1;
  std::string bad_xz_check = xz(a);
  {
    // The block's CRC32 comes just before the index, whose size the footer gives in 4-byte units, less one.
    const size_t footer = bad_xz_check.size() - 12;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended, which
    // would set the upper bits of the size.
    const auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bad_xz_check[i])); };
    // The footer is 12 bytes long and holds this size, little-endian, after its own 4-byte CRC.
    const uint32_t backward = u8(footer + 4) | u8(footer + 5) << 8 | u8(footer + 6) << 16 | u8(footer + 7) << 24;
    // A stored value of 1 means an index of (1 + 1) * 4 = 8 bytes, so the flipped byte is 12
    // before the footer, the first one of the block's check.
    bad_xz_check[footer - (backward + 1) * 4 - 4] ^= 1;
  }
  std::string bad_gzip_crc = gzip(a);
  // A gzip member ends with a 4-byte CRC and a 4-byte length, so this hits the CRC and leaves the
  // length right.
  bad_gzip_crc[bad_gzip_crc.size() - 8] ^= 1;
  const std::string zstd_a = zstd(a);
  struct Case {
    const char* what;
    std::string image;
    std::optional<std::vector<std::string>> names;  // listed before the error
    std::string error;
  };
  // The cut archive shows how offsets count inside a segment: the record of "a" takes 112 bytes,
  // the header and name of "a/1" another 116, so data starts at 228. Cutting at 230 leaves 2 of
  // its 4 bytes. "a" was complete by then and is still listed.
  const Case cases[] = {
      {"empty", "", nothing, "not an initramfs image: it holds no archive"},
      {"only zeros", std::string(64, '\0'), nothing, "not an initramfs image: it holds no archive"},
      {"text", "hello\n", nothing, "not an initramfs image: no newc archive, zstd, xz or gzip data at offset 0"},
      {"junk after a segment", zstd_a + "junk", a_names,
       "no newc archive, zstd, xz or gzip data at offset " + std::to_string(zstd_a.size())},
      {"an unaligned archive", std::string(2, '\0') + a, nothing, "newc archive at offset 2 is not on a 4-byte boundary"},
      {"bzip2", "BZh91AY&SY", nothing, "bzip2 data at offset 0: not supported, only zstd, xz and gzip are read"},
      {"no archive inside", zstd("hello"), nothing,
       "zstd data at offset 0: no newc archive at offset 0 of the decompressed data"},
      {"nothing inside", xz(""), nothing, "xz data at offset 0: the decompressed data holds no archive"},
      {"junk inside", gzip(a + "junk"), a_names,
       "gzip data at offset 0: junk at offset " + std::to_string(a.size()) + " of the decompressed data"},
      {"truncated archive inside", zstd(a.substr(0, 230)), std::vector<std::string>{"a"},
       "zstd data at offset 0: record at offset 112 of the decompressed data ('a/1'): the data is cut short: 2 of 4 "
       "bytes"},
      // A failed check discards what the failing step decoded: how much was listed before it is not fixed.
      {"zstd checksum", bad_zstd_checksum, std::nullopt, "zstd data at offset 0: Restored data doesn't match checksum"},
      {"xz check", bad_xz_check, std::nullopt, "xz data at offset 0: compressed data is corrupt"},
      {"gzip CRC", bad_gzip_crc, std::nullopt, "gzip data at offset 0: incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Listing l = list(c.image);
    // Comparing the optional with a string also fails when there was no error at all.
    EXPECT_EQ(l.error, c.error);
    if (c.names) {
      EXPECT_EQ(l.names, *c.names);
    }
  }
}

// Cut anywhere, a compressed image is an error, never a shorter listing.
TEST(ListImage, EveryTruncationOfACompressedSegmentFails) {
  const std::string a = archive_of({"a/1", "a/2"});
  for (const auto& [format, image] :
       std::vector<std::pair<std::string, std::string>>{{"zstd", zstd(a)}, {"xz", xz(a)}, {"gzip", gzip(a)}}) {
    // Shorter than the longest magic, it is no longer recognised at all.
    for (size_t n = kSegmentMagicSize; n < image.size(); ++n) {
      SCOPED_TRACE(format + " cut to " + std::to_string(n));
      const Listing l = list(image.substr(0, n));
      // Stops here if there is no error, since the next line dereferences it. Late cuts may still
      // yield whole entries, but the segment's own ending is then incomplete and must be reported.
      ASSERT_TRUE(l.error);
      EXPECT_TRUE(l.error->starts_with(format + " data at offset 0: ")) << *l.error;
    }
  }
  // Fixes the full message for one cut; the loop checks only how each message starts.
  const Listing cut = list(zstd(a).substr(0, 20));
  EXPECT_EQ(cut.error, "zstd data at offset 0: the image ends inside the compressed data");
}

}  // namespace
}  // namespace tovrel
