#pragma once
// The configuration file (/etc/tovrel.conf and its drop-ins in /etc/tovrel.conf.d, or the one file
// TOVREL_CONFIG names): "#" comments, blank lines and "key = value" lines, each key at most once
// in a file.
//   backend   = toybox | sbase
//   programs  = <absolute host path> ...   host programs to add with the libraries they need
//   files     = <absolute host path> ...   host files to add as they are
//   storage   = luks lvm md                the storage layers to set up at boot beneath the root
//   microcode = yes | no                   early CPU microcode in front of the image (default yes)
//   rescue-shell = yes | no                the init may start a rescue shell on failure (default yes)
//   keymap    = none | <absolute path>     the console keymap of an image that asks a passphrase
//                                          (default: the host's console keymap)
//   luks-tokens = tpm2 fido2 | none        the LUKS2 token kinds the image unlocks with (default: detected)
//   drivers   = default | most             most: the storage controllers' and keyboards' drivers of
//                                          the kernel's tree too, for a generic image (default default)
//   uki       = yes | no                   the kernel hooks also write a unified kernel image (default no)
//   uki-sign-key  = <absolute path>        the key and certificate that sign it, both or neither
//   uki-sign-cert = <absolute path>
//   remote-unlock = ssh | no               an SSH server in the image asks the passphrases too (default no)
//   ssh-authorized-keys = <absolute path>  the keys that may log in to it (an authorized_keys file)
//   ssh-port  = <1..65535>                 the port it listens on (default 22)
//   network   = yes | no                   the NICs' drivers in the image, and DHCP at boot when the
//                                          kernel command line has no ip= (default no)
// List values are separated by white space.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/backend_config.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

enum class StorageLayer : uint8_t { Luks, Lvm, Md };

// "luks", "lvm" or "md".
std::string_view storage_layer_text(StorageLayer layer);
// Exactly one of those texts; anything else fails with "unsupported storage layer '<value>'".
Result<StorageLayer> parse_storage_layer(std::string_view value);

// A kind of LUKS2 token that unlocks a device without its passphrase.
enum class LuksToken : uint8_t { Tpm2, Fido2 };

// "tpm2" or "fido2".
std::string_view luks_token_text(LuksToken token);

// Which drivers a build takes beside those detected: the default list, or also every storage
// controller's and keyboard's (broad_driver_paths).
enum class DriverSet : uint8_t { Default, Most };

struct ConfigFile {
  std::optional<Backend> backend;     // nothing when the file sets none
  std::vector<std::string> programs;  // absolute host paths, in file order, without repeats
  std::vector<std::string> files;     // likewise
  std::vector<StorageLayer> storage;  // in file order, without repeats
  bool microcode = true;
  bool rescue_shell = true;
  // Nothing: the host's console keymap; empty: none (`keymap = none`); else a kbd keymap file.
  std::optional<std::string> keymap;
  std::optional<std::vector<LuksToken>> luks_tokens;  // nothing when unset; "none" is empty
  bool uki = false;
  DriverSet drivers = DriverSet::Default;
  std::string uki_sign_key;   // empty when unset; set together with uki_sign_cert
  std::string uki_sign_cert;
  bool remote_unlock_ssh = false;   // remote-unlock = ssh
  std::string ssh_authorized_keys;  // empty when unset
  uint16_t ssh_port = 22;
  bool network = false;
};

// `base` with the settings the text makes put over it: a key the text sets replaces the base's
// value, lists included. A line without "=" or with an unknown key fails naming its line; a key
// set twice in the text fails with "line <n>: duplicate <key> setting" after its value was
// checked; a bad value fails with "unsupported <what> '<value>'", as for the backend; one of
// uki-sign-key and uki-sign-cert without the other fails naming both.
Result<ConfigFile> parse_config_file(std::string_view text, ConfigFile base = {});

// `base` when `path` is not a regular file; otherwise the file's settings over it. Errors carry
// the context "failed to read <path>" or "failed to parse <path>".
Result<ConfigFile> load_config_file(const std::filesystem::path& path, ConfigFile base = {});

// The host's settings: /etc/tovrel.conf (absent: nothing set), then every file of
// /etc/tovrel.conf.d whose name ends in ".conf" and does not start with ".", in byte order of
// the names, each over what came before, so a later file wins for a key two files set. A drop-in
// that cannot be read (not a regular file, dangling link, not UTF-8) fails naming it, as does a
// /etc/tovrel.conf.d that is there but cannot be listed.
Result<ConfigFile> load_host_config(const HostRoot& host);

}  // namespace tovrel
