#pragma once
// Backend archives for tests: tar bytes compressed by the xz program into <dir>/<name>.tar.xz.
// End-to-end tests of any stage point TOVREL_BACKEND_DIR at such a directory.

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrel::testing {

// `tar` compressed by `xz` (CRC64 check); throws if xz fails.
std::string xz_compress(const std::string& tar);

// Writes `xz_compress(tar)` to dir/file_name, creating dir; returns the file's path.
std::filesystem::path write_backend_archive(const std::filesystem::path& dir, std::string_view file_name,
                                            const std::string& tar);

// Writes a small valid userland to dir/file_name: bin/toybox (a file, 0755) and the symlink
// bin/sh -> toybox. Returns the file's path.
std::filesystem::path write_minimal_backend(const std::filesystem::path& dir,
                                            std::string_view file_name = "toybox.tar.xz");

}  // namespace tovrel::testing
