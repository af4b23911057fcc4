/*
 * Turns crypttab text and rd.luks.key= values into key files and token settings for one device.
 * Both crypttab lookups go through line_of, which picks the first line naming the device and
 * splits it into raw fields; they differ in the field they read, the third for the key and the
 * fourth for the options.
 */
#include "init/luks_keys.h"

#include "init/storage_options.h"
#include "formats/text.h"

namespace tovrel::init {

std::optional<LuksKey> parse_luks_key(std::string_view text) {
  if (!text.starts_with('/')) return std::nullopt;
  LuksKey key{std::string(text), std::nullopt, std::string(text)};
  // "/a.key:UUID=12" gives file "/a.key" and device "UUID=12". The first ':' splits, so a key
  // file's path cannot hold one, and a device that does not parse rejects the whole text.
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    key.file = std::string(text.substr(0, colon));
    key.device = parse_root_spec(text.substr(colon + 1));
    if (!key.device) return std::nullopt;
  }
  if (key.file == "/") return std::nullopt;
  return key;
}

namespace {

// The fields of the first crypttab line that names the device; none when no line does.
std::vector<std::string_view> line_of(std::string_view crypttab, const std::string& path, const ProbeResult& found) {
  // Parsing one line at a time ties the parsed entry to its raw line, whose fields are returned as
  // views into `crypttab`.
  for (const auto line : split_at(crypttab, "\n")) {
    // parse_crypttab reads the device field as the init matches it.
    const auto entries = parse_crypttab(line);
    if (!entries.empty() && names_device(entries.front().device, path, found)) return split_at(line, " \t\r");
  }
  return {};
}

std::optional<bool> yes_no(std::string_view value) {
  if (value == "yes" || value == "true" || value == "1") return true;
  if (value == "no" || value == "false" || value == "0") return false;
  return std::nullopt;
}

}  // namespace

CrypttabTokens crypttab_tokens_for(std::string_view crypttab, const std::string& path, const ProbeResult& found) {
  CrypttabTokens tokens;
  const auto fields = line_of(crypttab, path, found);
  if (fields.size() < 4) return tokens;
  for (const auto option : split_at(fields[3], ",")) {
    const size_t eq = option.find('=');
    // Without '=', eq is npos and substr takes the whole option as the name.
    const std::string_view name = option.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : option.substr(eq + 1);
    if (name == "tpm2-device" && !value.empty()) tokens.tpm2 = true;
    if (name == "fido2-device" && !value.empty()) tokens.fido2 = true;
    // The last setting wins. A value yes_no does not know gives nothing, which leaves the choice
    // to the header's flag in LuksUnlocker.
    if (name == "tpm2-pin") tokens.tpm2_pin = yes_no(value);
    if (name == "fido2-pin") tokens.fido2_pin = yes_no(value);
  }
  return tokens;
}

std::optional<LuksKey> crypttab_key_for(std::string_view crypttab, const std::string& path, const ProbeResult& found) {
  const auto fields = line_of(crypttab, path, found);
  if (fields.size() < 3) return std::nullopt;
  const std::string_view key = fields[2];
  if (key.starts_with("/dev/") || key.starts_with("/proc/") || key.starts_with("/sys/")) return std::nullopt;
  return parse_luks_key(key);
}

}  // namespace tovrel::init
