#pragma once
// Decompression of whole zstd files, as kernel modules are shipped compressed (".ko.zst").

#include <string>

#include "support/error.h"

namespace tovrel {

// Reads `fd` to its end and decodes every frame in it, one after the other (skippable frames give
// nothing). The input must end exactly where a frame ends: an empty input, a truncated frame or
// anything that is not zstd data fails with the decoder's error, and no partial output is returned.
// The caller keeps ownership of `fd`.
Result<std::string> decompress_zstd_fd(int fd);

}  // namespace tovrel
