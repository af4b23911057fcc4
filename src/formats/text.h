#pragma once
// Text helpers shared by every part: Unicode white space on UTF-8 text, UTF-8 checks,
// and the lossy form in which paths are shown in messages.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing Unicode white space. Invalid UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of `text` between runs of any of the bytes in `separators`; no empty pieces.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators);

// A line of a text file, numbered from 1, without its "\n" or "\r\n".
struct NumberedLine {
  size_t number;
  std::string_view text;
};
std::vector<NumberedLine> numbered_lines(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// `text` with the ASCII letters A to Z in lower case; other bytes as they are.
std::string lower_ascii(std::string_view text);

// Whether `bytes` (a program's or library's file, say) hold `text` as a whole C string: a NUL
// right after it, and a NUL or the start of the bytes right before it.
bool holds_c_string(std::string_view bytes, std::string_view text);

// `bytes` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The pieces, each as `show` gives it (a string or string view), with `separator` between each
// two: join(names, ", ") is "a, b, c"; "" for no pieces.
template <typename Pieces, typename Show = std::identity>
std::string join(const Pieces& pieces, std::string_view separator, Show show = {}) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += separator;
    first = false;
    out += show(piece);
  }
  return out;
}

// A path as messages show it: its bytes, invalid UTF-8 replaced by U+FFFD.
std::string shown(const std::filesystem::path& path);

// `bytes` as a message or a listing shows text it did not write itself (what a disk or an
// archive holds), on one line and with nothing a terminal takes as a command: each control
// character (below 0x20, 0x7f, and the C1 controls U+0080 to U+009F, in UTF-8 or as a byte 0x80
// to 0x9f outside any UTF-8 sequence) as a backslash and three octal digits per byte, and each
// backslash doubled. Everything else as it is.
std::string escaped(std::string_view bytes);

// The last component of `path` as raw bytes, ignoring empty and "." components ("/dev/" gives
// "dev"); nothing for a path without one ("", "/") or one that ends in "..".
std::optional<std::string> final_component(const std::filesystem::path& path);

}  // namespace tovrel
