#pragma once
// Whole-file reads, whole writes and directory listings for the init, which keeps clear of iostreams to stay small.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::init {

// The file's bytes, or nothing when it cannot be opened or read (errno tells why).
std::optional<std::string> read_file(const std::string& path);

// The first line of the file without its line feed and surrounding white space; nothing when
// the file cannot be read.
std::optional<std::string> read_first_line(const std::string& path);

// Writes all of `text` to `fd`, through short writes and EINTR; stops at the first error.
void write_all(int fd, std::string_view text);

// The names in the directory but "." and "..", sorted; none when it cannot be listed.
std::vector<std::string> names_in(const std::string& dir);

}  // namespace tovrel::init
