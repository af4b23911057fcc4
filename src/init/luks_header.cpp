#include "init/luks_header.h"

#include <cstdint>
#include <string>

namespace tovrel::init {
namespace {

constexpr std::string_view kMagic("LUKS\xba\xbe", 6);

// The JSON text without white space, which only formatting puts between its tokens: the
// values searched for hold none.
std::string compact_json(std::string_view header) {
  std::string json;
  for (const char c : header.substr(kLuks2JsonOffset)) {
    if (c == '\0') break;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') json += c;
  }
  return json;
}

// Each token object of the JSON's "tokens" section, as text: what follows each "type" of the
// given kind up to the closing brace of its object. systemd's tokens hold no nested objects.
bool any_token_with(const std::string& json, std::string_view type, std::string_view field) {
  const std::string needle = "\"type\":\"" + std::string(type) + "\"";
  for (size_t at = json.find(needle); at != std::string::npos; at = json.find(needle, at + 1)) {
    const size_t start = json.rfind('{', at);
    const size_t end = json.find('}', at);
    if (start == std::string::npos || end == std::string::npos) continue;
    if (field.empty() || json.substr(start, end - start).find(field) != std::string::npos) return true;
  }
  return false;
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
  const std::string json = compact_json(header.substr(0, size));
  tokens.tpm2 = any_token_with(json, "systemd-tpm2", "");
  tokens.tpm2_pin = any_token_with(json, "systemd-tpm2", "\"tpm2-pin\":true");
  tokens.fido2 = any_token_with(json, "systemd-fido2", "");
  tokens.fido2_pin = any_token_with(json, "systemd-fido2", "\"fido2-clientPin-required\":true");
  return tokens;
}

}  // namespace tovrel::init
