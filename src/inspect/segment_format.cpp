#include "inspect/segment_format.h"

#include <array>

namespace tovrel {
namespace {

struct Magic {
  std::string_view bytes;
  SegmentFormat format;
};

// newc: "070701", or "070702" for the variant with checksums; the zstd frame magic 0xFD2FB528
// little-endian; xz's stream header; gzip's ID1 ID2; bzip2's "BZh"; the legacy lzma header's
// properties byte 0x5d and a 32-bit dictionary size whose low bytes are 0; lzop's and the lz4
// legacy frame's magics.
constexpr std::array kMagics = {
    Magic{"070701", SegmentFormat::Newc},
    Magic{"070702", SegmentFormat::Newc},
    Magic{"\x28\xb5\x2f\xfd", SegmentFormat::Zstd},
    Magic{std::string_view("\xfd" "7zXZ\x00", 6), SegmentFormat::Xz},
    Magic{"\x1f\x8b", SegmentFormat::Gzip},
    Magic{"BZh", SegmentFormat::Bzip2},
    Magic{std::string_view("\x5d\x00\x00", 3), SegmentFormat::Lzma},
    Magic{"\x89LZO", SegmentFormat::Lzo},
    Magic{"\x02\x21\x4c\x18", SegmentFormat::Lz4},
};

}  // namespace

std::optional<SegmentFormat> detect_segment_format(std::span<const char> head) {
  const std::string_view bytes(head.data(), head.size());
  for (const auto& magic : kMagics) {
    if (bytes.starts_with(magic.bytes)) return magic.format;
  }
  return std::nullopt;
}

std::string_view segment_format_name(SegmentFormat format) {
  switch (format) {
    case SegmentFormat::Newc: return "newc archive";
    case SegmentFormat::Zstd: return "zstd data";
    case SegmentFormat::Xz: return "xz data";
    case SegmentFormat::Gzip: return "gzip data";
    case SegmentFormat::Bzip2: return "bzip2 data";
    case SegmentFormat::Lzma: return "lzma data";
    case SegmentFormat::Lzo: return "lzo data";
    case SegmentFormat::Lz4: return "lz4 data";
  }
  return "data";
}

}  // namespace tovrel
