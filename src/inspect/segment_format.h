#pragma once
// What a segment of an image is, told by its first bytes, as the kernel tells them apart.

#include <optional>
#include <span>
#include <string_view>

namespace tovrel {

enum class SegmentFormat {
  Newc,  // an uncompressed archive: "070701" (or "070702", with checksums)
  Zstd,
  Xz,
  Gzip,
  // Formats the kernel also unpacks, named in messages but not read here.
  Bzip2,
  Lzma,
  Lzo,
  Lz4,
};

// The format whose magic `head` starts with; nothing if it is none of them. A head shorter than
// a format's magic does not match it.
std::optional<SegmentFormat> detect_segment_format(std::span<const char> head);

// "newc archive", "zstd data", "xz data", ...
std::string_view segment_format_name(SegmentFormat format);

// The longest magic, the bytes detect_segment_format wants to see.
inline constexpr size_t kSegmentMagicSize = 6;

}  // namespace tovrel
