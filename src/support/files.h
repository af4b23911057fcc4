#pragma once
// Whole-file reads and file tests on real paths, with the os error as the failure.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/error.h"

namespace tovrel {

// The whole file. The error is the os error alone; callers add their context.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Everything left in an open file, which stays open. The error is the os error alone.
Result<std::string> read_to_end(int fd);

// Following symbolic links; a path that cannot be examined counts as neither.
bool is_regular(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);

// Writes all of `size` bytes or fails with the os error alone.
Result<void> write_all_fd(int fd, const char* data, size_t size);

// A new file beside `output`, named ".<output's name>.tmp-<16 hex digits>", open for writing.
// Its mode is 0644 less the umask: whatever the umask, neither the group nor others may write
// what the machine boots. A name that is there already, a link included, is never opened.
// The error is the os error alone.
Result<std::pair<int, std::filesystem::path>> create_temporary_beside(const std::filesystem::path& output);

}  // namespace tovrel
