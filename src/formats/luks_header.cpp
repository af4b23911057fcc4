#include "formats/luks_header.h"

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrel::init {
namespace {

constexpr std::string_view kMagic("LUKS\xba\xbe", 6);

// Reads the "tokens" object of a JSON area as events, keeping no more than the systemd tokens
// found, and stops at kLuks2MaxJsonDepth. It finds what a parsed document would give: the last
// of repeated keys counts, so a repeated "tokens" or token number replaces the earlier one.
class TokenReader {
 public:
  using json = nlohmann::json;

  bool too_deep() const { return too_deep_; }

  Luks2Tokens tokens() const {
    Luks2Tokens t;
    for (const auto& [id, token] : found_) {
      if (token.type == "systemd-tpm2") {
        t.tpm2 = true;
        t.tpm2_pin = t.tpm2_pin || token.tpm2_pin;
      } else {
        t.fido2 = true;
        t.fido2_pin = t.fido2_pin || token.fido2_pin;
      }
    }
    return t;
  }

  bool null() { return value(nullptr, nullptr); }
  bool boolean(bool v) { return value(nullptr, &v); }
  bool number_integer(json::number_integer_t) { return value(nullptr, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return value(nullptr, nullptr); }
  bool string(std::string& v) { return value(&v, nullptr); }
  bool binary(json::binary_t&) { return value(nullptr, nullptr); }
  bool key(std::string& k) {
    key_[depth_] = std::move(k);
    return true;
  }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // What an open container is: the whole text's object, its "tokens" object, one token, or
  // anything else.
  enum class Role { Root, Tokens, Token, Other };
  struct Token {
    std::string type;
    bool tpm2_pin = false, fido2_pin = false;
  };

  // A value (a scalar or the start of a container) inside the container at depth_. Returns
  // the role of a container that it starts.
  Role place(bool object) {
    if (depth_ == 0) return object ? Role::Root : Role::Other;
    const Role parent = role_[depth_];
    const std::string& key = key_[depth_];
    if (parent == Role::Root && key == "tokens") {
      found_.clear();
      return object ? Role::Tokens : Role::Other;
    }
    if (parent == Role::Tokens) {
      found_.erase(key);
      return object ? Role::Token : Role::Other;
    }
    return Role::Other;
  }

  bool value(const std::string* text, const bool* flag) {
    place(false);
    if (depth_ > 0 && role_[depth_] == Role::Token) {
      const std::string& key = key_[depth_];
      if (key == "type") token_.type = text ? *text : "";
      if (key == "tpm2-pin") token_.tpm2_pin = flag && *flag;
      if (key == "fido2-clientPin-required") token_.fido2_pin = flag && *flag;
    }
    return true;
  }

  bool open(bool object) {
    const Role role = place(object);
    if (depth_ > 0 && role_[depth_] == Role::Token) {
      // A container where a token's field belongs: the field is not of the kind it takes.
      const std::string& key = key_[depth_];
      if (key == "type") token_.type.clear();
      if (key == "tpm2-pin") token_.tpm2_pin = false;
      if (key == "fido2-clientPin-required") token_.fido2_pin = false;
    }
    if (depth_ == kLuks2MaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    role_[depth_] = role;
    key_[depth_].clear();
    if (role == Role::Token) {
      token_ = {};
      token_id_ = key_[depth_ - 1];
    }
    return true;
  }

  bool close() {
    if (role_[depth_] == Role::Token && (token_.type == "systemd-tpm2" || token_.type == "systemd-fido2")) {
      found_[token_id_] = token_;
    }
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  Role role_[kLuks2MaxJsonDepth + 1] = {};
  std::string key_[kLuks2MaxJsonDepth + 1];
  Token token_;  // the token being read, whose number is token_id_
  std::string token_id_;
  std::map<std::string, Token> found_;  // the systemd tokens by number
  bool too_deep_ = false;
};

uint64_t size_field(std::string_view first_bytes) {
  uint64_t size = 0;
  for (size_t i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(first_bytes[i]);
  return size;
}

}  // namespace

bool is_luks2(std::string_view first_bytes) {
  return first_bytes.size() >= 8 && first_bytes.starts_with(kMagic) && first_bytes[6] == 0 && first_bytes[7] == 2;
}

size_t luks2_header_size(std::string_view first_bytes) {
  if (first_bytes.size() < 16 || !is_luks2(first_bytes)) return 0;
  const uint64_t size = size_field(first_bytes);
  // A power of two within the bounds.
  if (size < kLuks2MinHeaderSize || size > kLuks2MaxHeaderSize || (size & (size - 1)) != 0) return 0;
  return static_cast<size_t>(size);
}

Result<Luks2Tokens> luks2_tokens(std::string_view header) {
  if (!is_luks2(header)) return Luks2Tokens{};
  const size_t size = luks2_header_size(header);
  if (size == 0) {
    if (header.size() < 16) return fail("the LUKS2 header is cut short");
    return fail("the LUKS2 header gives its size as " + std::to_string(size_field(header)) +
                " bytes, which is none of the format's (16 KiB to 4 MiB, a power of two)");
  }
  if (header.size() < size) return fail("the LUKS2 header is cut short");
  // The JSON text ends at its first NUL; the rest of the area is padding.
  std::string_view text = header.substr(kLuks2JsonOffset, size - kLuks2JsonOffset);
  text = text.substr(0, text.find('\0'));
  TokenReader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) {
    if (reader.too_deep()) {
      return fail("the LUKS2 header's JSON nests deeper than " + std::to_string(kLuks2MaxJsonDepth) + " levels");
    }
    // A text that does not parse holds no tokens; cryptsetup may still open the device
    // through the header's second copy.
    return Luks2Tokens{};
  }
  return reader.tokens();
}

}  // namespace tovrel::init
