#pragma once
// Opening one LUKS device at boot: with a TPM2 or FIDO2 token, then with its key files, then
// with a passphrase typed on the console. The programs run through a CommandRunner, the prompts
// and messages go to a BootConsole and key devices are mounted through KeyDevices, so that every
// way through can be tried without a disk.

#include <optional>
#include <string>

#include "formats/error.h"
#include "formats/luks_header.h"
#include "init/command_runner.h"
#include "init/console.h"
#include "init/passphrase.h"
#include "init/root_search.h"
#include "init/storage_options.h"

namespace tovrel::init {

// cryptsetup's exit status for a passphrase (or key file) that opens no key slot.
inline constexpr int kWrongPassphrase = 2;
// How often a token's PIN is asked before the next way takes over.
inline constexpr int kPinTries = 3;

// The devices that hold key files (rd.luks.key=<file>:<device>, a crypttab key field).
class KeyDevices {
 public:
  virtual ~KeyDevices() = default;
  // Makes the file system of the device `spec` names readable, for unlocking `what`, and returns
  // the directory it is at until release(); nothing, having said in one line why, when it cannot.
  virtual std::optional<std::string> mount(const RootSpec& spec, const std::string& what) = 0;
  // Puts the device mount() made readable away again.
  virtual void release() = 0;
};

class LuksUnlocker {
 public:
  // `crypttab` is the image's /etc/crypttab, `image_tokens` etc/initramfs/luks-tokens (the token
  // kinds whose plugins the image carries); the runner, the console and the devices must outlive it.
  LuksUnlocker(CommandRunner& runner, BootConsole& console, const BlockDevices& devices, KeyDevices& key_devices,
               std::string crypttab, std::string image_tokens)
      : runner_(runner),
        console_(console),
        devices_(devices),
        key_devices_(key_devices),
        crypttab_(std::move(crypttab)),
        image_tokens_(std::move(image_tokens)) {}

  // Opens `target` as its mapping with the options of its crypttab line: first through a token
  // its header (`header`) or its crypttab line names, when the image carries that token's plugin
  // (a PIN asked at most kPinTries times; end of input asks again), then with each of its key
  // files (the crypttab line's, then rd.luks.key='s), then with a passphrase asked as many times
  // as the line's tries= says (three by default, no limit with 0). An empty line asks again
  // (read_passphrase's rule); Ctrl-D counts as a wrong try. True once it is open; false when no
  // way but the passphrase is left and there is no console to ask it on (said in one line: the
  // caller waits). Fails when the passphrase was wrong every time, cryptsetup failed otherwise
  // or is not in the image, or the console cannot ask.
  //
  // Before asking, the last passphrase that opened a device (typed for it, or itself carried over)
  // is tried once: volumes that share a passphrase ask it once. It is held only in this object's
  // memory, and wiped by forget_passphrase() or the destructor.
  Result<bool> unlock(const LuksTarget& target, const Luks2Tokens& header, const StorageOptions& options);

  // Wipes the passphrase kept for the next device: the last device is open.
  void forget_passphrase() {
    last_passphrase_.wipe();
    last_opened_.clear();
  }

 private:
  bool has_token_plugin(std::string_view kind) const;
  bool unlock_with_token(const LuksTarget& target, const Luks2Tokens& header, const std::string& what);
  bool unlock_with_keys(const LuksTarget& target, const StorageOptions& options, const std::string& what);
  bool unlock_with_last_passphrase(const LuksTarget& target, const std::string& what);
  Result<void> unlock_with_passphrase(const LuksTarget& target, const std::string& what);
  void keep_passphrase(const Secret& secret, const std::string& what);

  CommandRunner& runner_;
  BootConsole& console_;
  const BlockDevices& devices_;
  KeyDevices& key_devices_;
  std::string crypttab_;
  std::string image_tokens_;
  Secret last_passphrase_;   // the last passphrase that opened a device; empty for none
  std::string last_opened_;  // the device it opened, as messages name it
};

}  // namespace tovrel::init
