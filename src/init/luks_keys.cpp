#include "init/luks_keys.h"

#include "init/storage_options.h"
#include "support/text.h"

namespace tovrel::init {

std::optional<LuksKey> parse_luks_key(std::string_view text) {
  if (!text.starts_with('/')) return std::nullopt;
  LuksKey key{std::string(text), std::nullopt, std::string(text)};
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    key.file = std::string(text.substr(0, colon));
    key.device = parse_root_spec(text.substr(colon + 1));
    if (!key.device) return std::nullopt;
  }
  if (key.file == "/") return std::nullopt;
  return key;
}

std::optional<LuksKey> crypttab_key_for(std::string_view crypttab, const std::string& path, const ProbeResult& found) {
  for (const auto line : split_at(crypttab, "\n")) {
    // parse_crypttab reads the device field as the init matches it.
    const auto entries = parse_crypttab(line);
    if (entries.empty() || !names_device(entries.front().device, path, found)) continue;
    const auto fields = split_at(line, " \t\r");
    if (fields.size() < 3) return std::nullopt;
    const std::string_view key = fields[2];
    if (key.starts_with("/dev/") || key.starts_with("/proc/") || key.starts_with("/sys/")) return std::nullopt;
    return parse_luks_key(key);
  }
  return std::nullopt;
}

}  // namespace tovrel::init
