#pragma once
// Walks an initramfs image as the kernel unpacks it: segment after segment, each an uncompressed
// newc archive (an early archive, e.g. CPU microcode) or one zstd frame, xz stream or gzip member
// holding newc archives, with zero padding skipped between segments and between the archives
// inside one. Every entry but the trailers is handed to the visitor as soon as it is read, so a
// damaged image yields the entries before the damage, then the error.

#include <functional>

#include "inspect/newc_reader.h"
#include "archive/byte_source.h"

namespace tovrel {

using EntryVisitor = std::function<void(const NewcEntry&)>;

// Reads `image` to its end. Errors name the segment by its format and offset ("zstd data at
// offset 512: ..."); data that is no segment, and an image without any archive, are errors too.
Result<void> list_image(ByteSource& image, const EntryVisitor& visit);

}  // namespace tovrel
