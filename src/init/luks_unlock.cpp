/*
 * Opens one LUKS device by running cryptsetup, trying the ways that need no typed passphrase
 * first. unlock() goes through tokens, key files and the carried-over passphrase, whose failures
 * only lead on to the next way, and ends with the console prompt, whose failure is the caller's
 * error. open_args builds the command line for each of them, while PINs and passphrases go in on
 * standard input. A typed passphrase that works is kept in last_passphrase_, with the device's
 * name in last_opened_, for the next call.
 */
#include "init/luks_unlock.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "formats/crypttab.h"
#include "formats/text.h"
#include "init/luks_keys.h"
#include "init/passphrase.h"

namespace tovrel::init {
namespace {

// The arguments of `cryptsetup open` that open `target` as its mapping, with `first` before its
// crypttab line's flags.
std::vector<std::string> open_args(std::vector<std::string> first, const LuksTarget& target) {
  for (auto& flag : cryptsetup_open_flags(target.options)) first.push_back(std::move(flag));
  // The device and the mapping name are cryptsetup's positional arguments, in this order.
  first.insert(first.end(), {target.path, target.name});
  return first;
}

}  // namespace

// Compares whole words, so a longer word that merely contains `kind` does not count; an empty list
// has no plugin.
bool LuksUnlocker::has_token_plugin(std::string_view kind) const {
  for (const auto word : split_at(image_tokens_, " \n\t")) {
    if (word == kind) return true;
  }
  return false;
}

// cryptsetup's plugin unseals the key; a token with a PIN asks for it as for a passphrase.
bool LuksUnlocker::unlock_with_token(const LuksTarget& target, const Luks2Tokens& header, const std::string& what) {
  // The crypttab line may name the device by a tag, which only the probe can match; without a
  // probe no token is tried.
  const auto found = devices_.probe(target.path);
  if (!found) return false;
  const CrypttabTokens crypttab = crypttab_tokens_for(crypttab_, target.path, *found);
  struct Kind {
    const char* name;   // as luks-tokens names it
    const char* shown;  // in messages
    bool present;
    bool pin;
  };
  // Crypttab can add a token kind the header lacks but not take one away. For the PIN its word
  // overrides the header: a header that wants one with tpm2-pin=no gives pin = false, so no
  // prompt.
  const Kind kinds[] = {
      {"tpm2", "TPM2", header.tpm2 || crypttab.tpm2, crypttab.tpm2_pin.value_or(header.tpm2_pin)},
      {"fido2", "FIDO2", header.fido2 || crypttab.fido2, crypttab.fido2_pin.value_or(header.fido2_pin)},
  };
  for (const auto& kind : kinds) {
    if (!kind.present) continue;
    if (!has_token_plugin(kind.name)) {
      console_.say(std::string("the image cannot use the ") + kind.shown + " token of " + what +
                   " (luks-tokens in tovrel.conf)");
      continue;
    }
    const auto args =
        open_args({"open", "--type", "luks2", "--token-only", "--token-type", std::string("systemd-") + kind.name}, target);
    // Without a PIN a second run would have the same input as the first.
    const int tries = kind.pin ? kPinTries : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
      Secret pin;
      if (kind.pin) {
        if (!console_.usable()) break;
        const Answer answer = console_.ask(std::string(kind.shown) + " PIN for " + what + ": ", pin);
        // End of input uses up one of the tries without running cryptsetup; other answers that
        // bring no line end this token's tries, and the next kind follows.
        if (answer != Answer::Line && answer != Answer::EndOfInput) break;
        if (answer == Answer::EndOfInput) continue;
      }
      // cryptsetup reads the PIN from its standard input, which is not a terminal.
      auto status = runner_.run("cryptsetup", args, pin.view());
      pin.wipe();
      if (status && *status == 0) {
        console_.note("unlocked " + what + " with its " + kind.shown + " token");
        return true;
      }
      // An error from the runner, unlike a nonzero status, ends this token's tries at once.
      if (!status) {
        console_.say("warning: " + status.error().chain());
        break;
      }
      if (kind.pin && attempt < tries) console_.say(std::string("wrong ") + kind.shown + " PIN for " + what + ", try again");
    }
    console_.say(std::string("the ") + kind.shown + " token did not open " + what);
  }
  return false;
}

// cryptsetup reads the key file itself, so the key is never copied, shown or on a command line.
bool LuksUnlocker::unlock_with_keys(const LuksTarget& target, const StorageOptions& options, const std::string& what) {
  // The crypttab line's key first, then rd.luks.key='s.
  std::vector<LuksKey> keys;
  // A failed probe costs only the crypttab key; the command line's keys are still tried.
  if (const auto found = devices_.probe(target.path)) {
    if (auto key = crypttab_key_for(crypttab_, target.path, *found)) keys.push_back(std::move(*key));
  }
  // The command line's keys are not tied to a device, so each unlock tries them on its own target
  // until one opens it.
  keys.insert(keys.end(), options.luks_keys.begin(), options.luks_keys.end());
  for (const auto& key : keys) {
    std::string file = key.file;
    std::string where = "in this image";
    bool mounted = false;
    if (key.device) {
      const auto dir = key_devices_.mount(*key.device, what);
      // mount() has already said why.
      if (!dir) continue;
      mounted = true;
      // key.file begins with '/' (parse_luks_key sees to it), so the two join without a separator.
      file = *dir + key.file;
      where = "on " + key.device->text;
    }
    struct stat st;
    Result<int> status = 0;
    // Kept in a variable because the file may be out of reach once the device is released below. A
    // missing file, a directory or a pipe is not handed to cryptsetup.
    const bool is_file = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (is_file) status = runner_.run("cryptsetup", open_args({"open", "--type", "luks", "--key-file=" + file}, target));
    // Released after cryptsetup has ended and before the outcomes part ways, so each successful
    // mount() is matched by one release().
    if (mounted) key_devices_.release();
    if (!is_file) {
      console_.say("key file " + key.file + " for " + what + " is not " + where);
      continue;
    }
    if (status && *status == 0) {
      console_.note("unlocked " + what + " with key file " + key.text);
      return true;
    }
    if (!status) {
      console_.say("warning: " + status.error().chain());
    } else if (*status == kWrongPassphrase) {
      console_.say("key file " + key.text + " does not open " + what);
    } else {
      console_.say("key file " + key.text + " did not open " + what + ": cryptsetup ended with status " +
                   std::to_string(*status));
    }
  }
  return false;
}

// Wipes first, since push() adds to what is held. `secret` must therefore not be last_passphrase_
// itself.
void LuksUnlocker::keep_passphrase(const Secret& secret, const std::string& what) {
  last_passphrase_.wipe();
  for (const char c : secret.view()) last_passphrase_.push(c);
  last_opened_ = what;
}

// A wrong one is no try of the device's own: its prompt still asks as often as tries= says.
bool LuksUnlocker::unlock_with_last_passphrase(const LuksTarget& target, const std::string& what) {
  if (last_passphrase_.view().empty()) return false;
  // With --key-file=- cryptsetup takes standard input to its end as the key, newlines included, so
  // the bytes must be exactly the passphrase.
  const auto status = runner_.run("cryptsetup", open_args({"open", "--type", "luks", "--key-file=-"}, target),
                                  last_passphrase_.view());
  if (status && *status == 0) {
    console_.note("unlocked " + what + " with the passphrase that opened " + last_opened_);
    // The passphrase stays the same and only the name moves on, so a third device's message names
    // the second.
    last_opened_ = what;
    return true;
  }
  if (!status) console_.say("warning: " + status.error().chain());
  return false;
}

Result<void> LuksUnlocker::unlock_with_passphrase(const LuksTarget& target, const std::string& what) {
  const int tries = target.options.tries;
  const auto args = open_args({"open", "--type", "luks", "--key-file=-"}, target);
  // With tries = 0 the loop has no end of its own and `last` is never true; with 3, the third
  // attempt is the last and prints no "try again".
  for (int attempt = 1; tries == 0 || attempt <= tries; ++attempt) {
    const bool last = tries != 0 && attempt == tries;
    Secret secret;
    const Answer answer = console_.ask("Passphrase for " + what + ": ", secret);
    if (answer == Answer::EchoStaysOn) {
      return fail("failed to unlock " + what + ": echo cannot be turned off on the console, so no passphrase is asked");
    }
    if (answer == Answer::ReadFailed) {
      return fail(Error::os(errno).context("failed to unlock " + what + ": no passphrase could be read from the console"));
    }
    if (answer == Answer::EndOfInput) {
      if (!last) console_.say("no passphrase for " + what + " (end of input), try again");
      continue;
    }
    auto status = runner_.run("cryptsetup", args, secret.view());
    // Wiped at once on failure; on success it must last until keep_passphrase has copied it.
    if (!status || *status != 0) secret.wipe();
    if (!status) return fail(std::move(status.error()).context("failed to unlock " + what));
    if (*status == 0) {
      console_.note("unlocked " + what);
      keep_passphrase(secret, what);
      secret.wipe();
      return {};
    }
    // Only a wrong passphrase is worth typing again; another status ends the prompting even with
    // tries left.
    if (*status != kWrongPassphrase) {
      return fail("failed to unlock " + what + ": cryptsetup ended with status " + std::to_string(*status));
    }
    if (!last) console_.say("wrong passphrase for " + what + ", try again");
  }
  return fail("failed to unlock " + what + ": wrong passphrase " + std::to_string(tries) + (tries == 1 ? " time" : " times"));
}

Result<bool> LuksUnlocker::unlock(const LuksTarget& target, const Luks2Tokens& header, const StorageOptions& options) {
  const std::string what = target.path + " (" + target.name + ")";
  // Checked before anything else, so nobody is asked for a secret that no program could use.
  if (!runner_.has("cryptsetup")) return fail("failed to unlock " + what + ": cryptsetup is not in this image");
  if (unlock_with_token(target, header, what) || unlock_with_keys(target, options, what)) return true;
  if (unlock_with_last_passphrase(target, what)) return true;
  if (!console_.usable()) {
    // Nobody can answer, and the rescue shell would have no console either.
    console_.say("no console to ask the passphrase for " + what + " on: waiting; boot with a console (console=) to unlock it");
    return false;
  }
  if (auto r = unlock_with_passphrase(target, what); !r) return fail(std::move(r.error()));
  return true;
}

}  // namespace tovrel::init
