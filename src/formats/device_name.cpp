/*
 * Sorts a device's written name into a tag or a path. Tag prefixes are tried first, then the udev
 * link directories, and what matches neither is kept as a path; the original text is carried along
 * in each case.
 */
#include "formats/device_name.h"

#include <utility>

namespace tovrel::init {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string unescape_udev_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs four characters, so a cut-off "\x2" is copied as it stands. "a\x20b" becomes
    // "a b". Decoded characters are not looked at again: "\x5cx20" gives the text "\x20", not a
    // space.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<DeviceName> parse_device_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  using Kind = DeviceName::Kind;
  static constexpr std::pair<std::string_view, Kind> kTags[] = {
      {"UUID=", Kind::Uuid},
      {"PARTUUID=", Kind::PartUuid},
      {"LABEL=", Kind::Label},
      {"PARTLABEL=", Kind::PartLabel},
  };
  for (const auto& [prefix, kind] : kTags) {
    if (!text.starts_with(prefix)) continue;
    std::string_view value = text.substr(prefix.size());
    // The size test keeps a value that is one lone quote from being taken for a quoted pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return DeviceName{kind, std::string(value), std::string(text)};
  }
  static constexpr std::pair<std::string_view, Kind> kLinks[] = {
      {"/dev/disk/by-uuid/", Kind::Uuid},
      {"/dev/disk/by-partuuid/", Kind::PartUuid},
      {"/dev/disk/by-label/", Kind::Label},
      {"/dev/disk/by-partlabel/", Kind::PartLabel},
  };
  for (const auto& [prefix, kind] : kLinks) {
    if (!text.starts_with(prefix)) continue;
    // "/dev/disk/by-label/a/b" leaves "a/b", so the loop ends and the name stays a path.
    const std::string_view name = text.substr(prefix.size());
    // A link's name is one path component; anything else is a path of its own.
    if (name.empty() || name.find('/') != std::string_view::npos) break;
    return DeviceName{kind, unescape_udev_name(name), std::string(text)};
  }
  return DeviceName{Kind::Path, std::string(text), std::string(text)};
}

}  // namespace tovrel::init
