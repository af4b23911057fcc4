#pragma once
// Remote unlock over SSH (remote-unlock = ssh): the host's dropbear in the image with a host key
// of tovrel's own, made once on the host under /etc/tovrel, and root's authorized keys, each
// forced to run the unlock program; the init starts the server at boot (etc/initramfs/remote-unlock).

#include <string>
#include <string_view>

#include "formats/error.h"
#include "stages/stage.h"

namespace tovrel {

// The host key every image carries, and the programs that make it and read its fingerprint.
inline constexpr const char* kHostKeyPath = "/etc/tovrel/dropbear_ed25519_host_key";
inline constexpr const char* kDropbearKeyPath = "/usr/bin/dropbearkey";

// The options put in front of each key of the image's authorized_keys: the login runs the unlock
// program whatever the client asks, and forwards nothing.
inline constexpr std::string_view kForcedKeyOptions =
    "command=\"/usr/bin/tovrel-unlock\",no-port-forwarding,no-agent-forwarding,no-X11-forwarding";

// root's authorized_keys in the image, from the text of an OpenSSH authorized_keys file (`file`
// names it in errors): each key line with kForcedKeyOptions in front of its own options; comments
// and blank lines dropped. Fails when a line holds no key ("[options] <type> <base64> [comment]",
// a type dropbear knows), when a line sets command= itself, and when there is no key at all.
Result<std::string> image_authorized_keys(std::string_view text, std::string_view file);

// The SHA256 fingerprint in what `dropbearkey -y` printed ("SHA256:..."), or nothing.
std::optional<std::string> host_key_fingerprint(std::string_view dropbearkey_output);

class RemoteUnlockModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "remote-unlock"; }
  // Nothing without remote-unlock = ssh. Fails, naming what is missing, without the host's
  // dropbear or dropbearkey, without ssh-authorized-keys, with a key file that is not there, not a
  // regular file, writable by its group or others, or without a key. Makes the host key when the
  // host has none yet, and says its fingerprint in one line.
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
