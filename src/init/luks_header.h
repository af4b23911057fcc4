#pragma once
// The LUKS2 tokens that a device's header names, read from the header's JSON area. Both the
// build (which token kinds the host's devices use) and the init (which to try) read it.

#include <cstddef>
#include <string_view>

namespace tovrel::init {

// LUKS2: "LUKS\xba\xbe", a big-endian 16-bit version (2) at 6, the 64-bit size of the binary
// header and its JSON area at 8; the JSON text from offset 4096, NUL-terminated.
inline constexpr size_t kLuks2JsonOffset = 4096;
// A JSON area holds at most 4 MiB less the binary header.
inline constexpr size_t kLuks2MaxHeaderSize = 4u << 20;

// The header's size (binary header and JSON area) from its first bytes; 0 when they are not
// a LUKS2 header or the size is out of bounds.
size_t luks2_header_size(std::string_view first_bytes);

struct Luks2Tokens {
  bool tpm2 = false;       // a "systemd-tpm2" token
  bool tpm2_pin = false;   // one of them wants a PIN
  bool fido2 = false;      // a "systemd-fido2" token
  bool fido2_pin = false;  // one of them wants the key's PIN
};

// The systemd tokens of the header `header` (as much as luks2_header_size says). Nothing for
// what is no LUKS2 header.
Luks2Tokens luks2_tokens(std::string_view header);

}  // namespace tovrel::init
