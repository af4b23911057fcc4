#include "init/luks_header.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrel::init {
namespace {

constexpr std::string_view kMagic("LUKS\xba\xbe", 6);

// Whether a token of `type` is in `tokens` (the JSON area's "tokens" object), and whether one
// of them has `flag` set to true.
struct Found {
  bool any = false;
  bool flagged = false;
};
Found tokens_of(const nlohmann::json& tokens, std::string_view type, std::string_view flag) {
  Found found;
  if (!tokens.is_object()) return found;
  for (const auto& token : tokens) {
    if (!token.is_object()) continue;
    const auto kind = token.find("type");
    if (kind == token.end() || !kind->is_string() || kind->get_ref<const std::string&>() != type) continue;
    found.any = true;
    const auto value = token.find(flag);
    if (value != token.end() && value->is_boolean() && value->get<bool>()) found.flagged = true;
  }
  return found;
}

}  // namespace

size_t luks2_header_size(std::string_view first_bytes) {
  if (first_bytes.size() < 16 || !first_bytes.starts_with(kMagic)) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(first_bytes[i]); };
  if ((byte(6) << 8 | byte(7)) != 2) return 0;
  uint64_t size = 0;
  for (size_t i = 8; i < 16; ++i) size = size << 8 | byte(i);
  if (size <= kLuks2JsonOffset || size > kLuks2MaxHeaderSize) return 0;
  return static_cast<size_t>(size);
}

Luks2Tokens luks2_tokens(std::string_view header) {
  Luks2Tokens tokens;
  const size_t size = luks2_header_size(header);
  if (size == 0 || header.size() < kLuks2JsonOffset) return tokens;
  // The JSON text ends at its first NUL; the rest of the area is padding.
  std::string_view text = header.substr(kLuks2JsonOffset, size - kLuks2JsonOffset);
  text = text.substr(0, text.find('\0'));
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("tokens")) return tokens;
  const auto tpm2 = tokens_of(json["tokens"], "systemd-tpm2", "tpm2-pin");
  const auto fido2 = tokens_of(json["tokens"], "systemd-fido2", "fido2-clientPin-required");
  tokens.tpm2 = tpm2.any;
  tokens.tpm2_pin = tpm2.flagged;
  tokens.fido2 = fido2.any;
  tokens.fido2_pin = fido2.flagged;
  return tokens;
}

}  // namespace tovrel::init
