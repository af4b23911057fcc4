#pragma once
// The LUKS2 tokens that a device's header names, read from the header's JSON area. Both the
// build (which token kinds the host's devices use) and the init (which to try) read it. The
// header comes from a disk, which anyone may have written: it is read within the format's
// bounds, in memory that does not grow with what the JSON area holds.

#include <cstddef>
#include <string_view>

#include "formats/error.h"

namespace tovrel::init {

// LUKS2: "LUKS\xba\xbe", a big-endian 16-bit version (2) at 6, the 64-bit size of the binary
// header and its JSON area at 8; the JSON text from offset 4096, NUL-terminated. The size is
// one of 16, 32, 64, 128, 256, 512, 1024, 2048 and 4096 KiB.
inline constexpr size_t kLuks2JsonOffset = 4096;
inline constexpr size_t kLuks2MinHeaderSize = 16u << 10;
inline constexpr size_t kLuks2MaxHeaderSize = 4u << 20;
// How deep the JSON text may nest: cryptsetup's own headers nest 4 deep (tokens, a token, its
// keyslots), and its JSON reader stops at about 32.
inline constexpr size_t kLuks2MaxJsonDepth = 32;

// Whether the first bytes are those of a LUKS2 header: the magic and version 2.
bool is_luks2(std::string_view first_bytes);

// The header's size (binary header and JSON area) from its first bytes; 0 when they are not
// a LUKS2 header or the size is not one the format allows.
size_t luks2_header_size(std::string_view first_bytes);

struct Luks2Tokens {
  bool tpm2 = false;       // a "systemd-tpm2" token
  bool tpm2_pin = false;   // one of them wants a PIN
  bool fido2 = false;      // a "systemd-fido2" token
  bool fido2_pin = false;  // one of them wants the key's PIN
};

// The systemd tokens of the header `header` (as much as luks2_header_size says); none for what
// is no LUKS2 header (LUKS1). Fails saying why for a LUKS2 header beyond the format's bounds: a
// size that is not one of the format's, an area cut short, a JSON text that nests deeper than
// kLuks2MaxJsonDepth or does not parse.
Result<Luks2Tokens> luks2_tokens(std::string_view header);

}  // namespace tovrel::init
