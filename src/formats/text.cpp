/*
 * Splits, trims, checks and escapes text that may hold malformed UTF-8. The functions that care
 * about characters walk the bytes with decode, which gives either a character's length or the
 * number of bad bytes to step over, so their loops always advance. The line and separator
 * splitters compare plain bytes instead. Returned views point into the caller's text, which must
 * outlive them.
 */
#include "formats/text.h"

#include <algorithm>
#include <cstdint>

namespace tovrel {
namespace {

// Decodes one UTF-8 sequence at `pos`. Returns its length and code point, or a length of 0
// with `bad` set to the number of bytes that form the maximal invalid subpart (at least 1).
struct Decoded {
  size_t length;
  char32_t code_point;
  size_t bad;
};

// `pos` must lie inside `s`, since the first byte is read without a check.
Decoded decode(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {1, b0, 0};
  size_t need;
  char32_t cp;
  // The narrowed second byte rules out overlong forms (E0 80, F0 80), surrogates (ED A0) and code
  // points above U+10FFFF (F4 90).
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a lead byte that no valid sequence starts with (C0, C1, F5 and
    // up), is bad by itself.
    return {0, 0, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    // `i` counts the bytes accepted so far: a text ending in E2 82 gives 2. The byte that fails
    // below is not counted, so the caller decodes it afresh as a possible start.
    if (pos + i >= s.size()) return {0, 0, i};
    const uint8_t b = byte(pos + i);
    const uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, 0, i};
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, cp, 0};
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  // Scan forward, remembering where the last non-white character ended.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    const Decoded d = decode(text, pos);
    const size_t step = d.length ? d.length : d.bad;
    // Malformed bytes count as text, so they are kept at the end as they are at the beginning.
    if (d.length == 0 || !is_white_space(d.code_point)) end = pos + step;
    pos += step;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; runs of white space therefore yield no empty pieces.
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    const size_t step = d.length ? d.length : d.bad;
    const bool white = d.length != 0 && is_white_space(d.code_point);
    if (white && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = pos;
    }
    pos += step;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<NumberedLine> numbered_lines(std::string_view text) {
  std::vector<NumberedLine> lines;
  for (size_t pos = 0; pos < text.size();) {
    // A missing newline counts as one at the end of the text, so "a\n" and "a" both give one line,
    // while an empty line in the middle is kept and numbered.
    const size_t newline = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({lines.size() + 1, line});
  }
  return lines;
}

std::vector<std::string_view> split_at(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  // `separators` is a set of bytes, and runs of them yield no empty pieces: ",a,,b" at "," gives
  // "a" and "b".
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = std::min(text.find_first_of(separators), text.size());
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return pieces;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.length) {
      out.append(bytes.substr(pos, d.length));
      pos += d.length;
    } else {
      // One U+FFFD stands for the whole bad run that decode reports, not for each byte.
      out.append("\xEF\xBF\xBD");
      pos += d.bad;
    }
  }
  return out;
}

std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Always three digits, so a digit that follows in the text cannot be taken for part of the
  // escape: 0x1B becomes \033.
  const auto octal = [&out](std::string_view raw) {
    for (const char c : raw) {
      const auto byte = static_cast<uint8_t>(c);
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    }
  };
  for (size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.length == 0) {
      // Outside any UTF-8 sequence a byte 0x80 to 0x9f is a C1 control to a terminal that
      // takes bytes as Latin-1.
      for (const char c : bytes.substr(pos, d.bad)) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x80 && byte <= 0x9f) {
          octal(std::string_view(&c, 1));
        } else {
          // Other malformed bytes pass through raw, so the result need not be valid UTF-8.
          out += c;
        }
      }
      pos += d.bad;
      continue;
    }
    const char32_t cp = d.code_point;
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      // All bytes of the character are escaped: U+0085, stored as C2 85, becomes \302\205.
      octal(bytes.substr(pos, d.length));
    } else if (cp == '\\') {
      // Doubling the backslash keeps a literal "\033" in the input distinct from an escaped
      // control byte.
      out += "\\\\";
    } else {
      out.append(bytes.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

std::optional<std::string> final_component(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  std::string_view last;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view piece = text.substr(start, slash - start);
    // Empty and "." pieces are passed over, so "/a/b/./" gives "b"; a path with no other piece,
    // such as "/", gives nothing.
    if (!piece.empty() && piece != ".") last = piece;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

bool holds_c_string(std::string_view bytes, std::string_view text) {
  if (text.empty()) return false;
  // The needle carries its NUL, and a match must also start the bytes or follow a NUL. In
  // "xfoo\0foo\0" the search for "foo" rejects the hit at 1, after 'x', and accepts the one at 5.
  const std::string needle = std::string(text) + '\0';
  for (size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
    if (at == 0 || bytes[at - 1] == '\0') return true;
  }
  return false;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes of multi-byte characters are left alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovrel
