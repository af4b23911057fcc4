/*
 * Walks an image in one forward pass and tells by its first bytes what each segment is. An
 * uncompressed archive is read straight from the image input. A compressed one goes through a
 * decoder whose output gets a BufferedInput of its own, and list_contents repeats the walk there,
 * accepting archives only. Both ways lead to list_archive, which calls the visitor. The decoder
 * consumes from the same image input as the outer loop, so the next round starts right behind the
 * segment.
 */
#include "inspect/image_lister.h"

#include <algorithm>

#include "inspect/buffered_input.h"
#include "inspect/segment_decoder.h"
#include "inspect/segment_format.h"

namespace tovrel {
namespace {

// Takes zero bytes up to the next other byte or the end.
Result<void> skip_zeros(BufferedInput& input) {
  // A buffer of nothing but zeros does not tell what follows, so the loop peeks again until it
  // meets another byte or the end.
  for (;;) {
    auto bytes = input.peek();
    if (!bytes) return fail(std::move(bytes.error()));
    const auto nonzero = std::find_if(bytes->begin(), bytes->end(), [](char c) { return c != '\0'; });
    const size_t zeros = static_cast<size_t>(nonzero - bytes->begin());
    input.consume(zeros);
    if (zeros < bytes->size() || bytes->empty()) return {};
  }
}

// One archive from its first record to its trailer. Records must start on a multiple of four.
Result<void> list_archive(BufferedInput& input, const std::string& where, const EntryVisitor& visit) {
  // NewcReader works out padding from lengths within a record, which is right only if the record
  // itself starts on a multiple of four.
  if (input.offset() % 4 != 0) {
    return fail("newc archive at offset " + std::to_string(input.offset()) + where + " is not on a 4-byte boundary");
  }
  NewcReader reader(input, where);
  for (;;) {
    auto entry = reader.next();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return {};
    visit(**entry);
  }
}

// The decompressed bytes of one segment: archives and zero padding, nothing else.
Result<void> list_contents(SegmentDecoder& decoder, const EntryVisitor& visit) {
  const std::string where = " of the decompressed data";
  BufferedInput contents(decoder);
  bool any_archive = false;
  for (;;) {
    if (auto r = skip_zeros(contents); !r) return r;
    auto head = contents.peek(kSegmentMagicSize);
    if (!head) return fail(std::move(head.error()));
    // The contents run out only after the decoder has reported the segment's end, so by now its
    // last bytes are consumed from the image too.
    if (head->empty()) break;
    if (detect_segment_format(*head) != SegmentFormat::Newc) {
      return fail(std::string(any_archive ? "junk" : "no newc archive") + " at offset " +
                  std::to_string(contents.offset()) + where);
    }
    if (auto r = list_archive(contents, where, visit); !r) return r;
    any_archive = true;
  }
  if (!any_archive) return fail("the decompressed data holds no archive");
  return {};
}

}  // namespace

Result<void> list_image(ByteSource& image, const EntryVisitor& visit) {
  BufferedInput input(image);
  bool any_segment = false;
  for (;;) {
    if (auto r = skip_zeros(input); !r) return r;
    auto head = input.peek(kSegmentMagicSize);
    if (!head) return fail(std::move(head.error()));
    if (head->empty()) break;
    // Taken before anything is consumed, while the offset is still that of the segment's start.
    const std::string at = " at offset " + std::to_string(input.offset());
    const auto format = detect_segment_format(*head);
    if (!format) {
      return fail(std::string(any_segment ? "" : "not an initramfs image: ") + "no newc archive, zstd, xz or gzip data" +
                  at);
    }
    const std::string segment = std::string(segment_format_name(*format)) + at;
    std::unique_ptr<SegmentDecoder> decoder;
    switch (*format) {
      case SegmentFormat::Newc:
        if (auto r = list_archive(input, "", visit); !r) return r;
        break;
      case SegmentFormat::Zstd: decoder = make_zstd_decoder(input); break;
      case SegmentFormat::Xz: decoder = make_xz_decoder(input); break;
      case SegmentFormat::Gzip: decoder = make_gzip_decoder(input); break;
      default: return fail(segment + ": not supported, only zstd, xz and gzip are read");
    }
    // Null for an uncompressed archive, which the switch has already listed.
    if (decoder) {
      if (auto r = list_contents(*decoder, visit); !r) return fail(std::move(r.error()).context(segment));
    }
    any_segment = true;
  }
  if (!any_segment) return fail("not an initramfs image: it holds no archive");
  return {};
}

}  // namespace tovrel
