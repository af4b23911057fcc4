#pragma once
// Keys that open a LUKS device without a passphrase: the key field of the device's crypttab
// line, and rd.luks.key=<key file>[:<key device>] on the kernel command line. Parsing only;
// storage.cpp opens the devices with them.

#include <optional>
#include <string>
#include <string_view>

#include "init/boot_options.h"
#include "init/root_search.h"

namespace tovrel::init {

// A key file, in the image or on a key device.
struct LuksKey {
  std::string file;               // an absolute path: in the image, or on the key device's file system
  std::optional<RootSpec> device; // the key device (a path, UUID=, LABEL=, PARTUUID=); none: the image
  std::string text;               // as written, for messages
};

// "<key file>[:<key device>]": the key file an absolute path, the key device after the first
// ':' (a path or a tag, as for root=). Nothing for anything else.
std::optional<LuksKey> parse_luks_key(std::string_view text);

// The key of the first line of `crypttab` that names the device at `path` (on which libblkid
// found `found`), when its key field is a key file as parse_luks_key takes it; "none", "-" and
// an empty field name none, and neither do /dev/, /proc/ and /sys/ (random sources for swap).
std::optional<LuksKey> crypttab_key_for(std::string_view crypttab, const std::string& path, const ProbeResult& found);

// What the options field of a device's crypttab line asks of its LUKS2 tokens: tpm2-device=
// (any value: systemd's "auto" or a device path) and fido2-device= try that token kind,
// tpm2-pin= and fido2-pin= (yes/no, true/false, 1/0) say whether it wants a PIN.
struct CrypttabTokens {
  bool tpm2 = false;
  std::optional<bool> tpm2_pin;
  bool fido2 = false;
  std::optional<bool> fido2_pin;
};
CrypttabTokens crypttab_tokens_for(std::string_view crypttab, const std::string& path, const ProbeResult& found);

}  // namespace tovrel::init
