/*
 * Picks the key file paths out of a crypttab's text, then copies each from the host to the same
 * path in the image. The first unusable key ends the copying with an error, after earlier ones may
 * have been added.
 */
#include "stages/crypttab_keys.h"

#include <algorithm>

#include "formats/text.h"

namespace tovrel {

std::vector<std::string> crypttab_key_files(std::string_view crypttab) {
  std::vector<std::string> keys;
  for (const auto line : split_at(crypttab, "\n")) {
    const auto fields = split_white_space(line);
    // A line with only a name and a device has no key field.
    if (fields.size() < 3 || fields.front().starts_with('#')) continue;
    const std::string_view key = fields[2];
    if (!key.starts_with('/') || key.find(':') != std::string_view::npos) continue;
    if (key.starts_with("/dev/") || key.starts_with("/proc/") || key.starts_with("/sys/")) continue;
    // Mappings may share a key file; the linear search keeps first-seen order.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  }
  return keys;
}

Result<void> add_crypttab_key_files(const HostRoot& host, std::string_view crypttab, ArchiveBuilder& archive) {
  for (const auto& key : crypttab_key_files(crypttab)) {
    if (!host.is_regular_file(key)) return fail("key file " + key + " that /etc/crypttab names is not a regular file on the host");
    auto bytes = host.read_file(key);
    if (!bytes) return fail(std::move(bytes.error()).context("failed to read key file " + key + " that /etc/crypttab names"));
    archive.add_file(key, 0600, std::move(*bytes));
  }
  return {};
}

}  // namespace tovrel
