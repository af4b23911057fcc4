#pragma once
// Decompression of whole module files, in the forms kernels ship them: ".ko.zst", ".ko.xz" and
// ".ko.gz". Each form is read as its own program reads a file (zstd -d, xz -d, gzip -d): frames,
// streams or members one after the other, their contents joined.

#include <optional>
#include <string>
#include <string_view>

#include "formats/error.h"

namespace tovrel {

enum class ModuleCompression { Zstd, Xz, Gzip };

// The form that the file name's last suffix names (".zst", ".xz", ".gz"); nothing for any other.
std::optional<ModuleCompression> module_compression(std::string_view path);

// ".zst", ".xz" or ".gz".
std::string_view compression_suffix(ModuleCompression form);

// The form's name in messages: "zstd", "xz" or "gzip".
std::string_view compression_name(ModuleCompression form);

// Reads `fd` to its end and decodes all of it as `form`; the caller keeps ownership of `fd`.
//   zstd: every frame, one after the other (skippable frames give nothing), checksums verified.
//   xz:   every stream, with the zero padding xz allows between and after them; each stream's
//         check verified.
//   gzip: every member, one after the other, each member's CRC-32 and length verified.
// The input must end exactly where a frame, stream or member ends: an empty input, a truncated
// one or anything else that is not data of the form (trailing bytes included) fails with one
// error naming the cause, and no partial output is returned.
Result<std::string> decompress_fd(int fd, ModuleCompression form);

}  // namespace tovrel
