/*
 * Drives LuksUnlocker through whole unlock attempts against a made-up machine: fixed block
 * devices, a console with scripted answers, key devices that are directories, and a cryptsetup
 * that is a lambda comparing keys. All of them write to one transcript, so a row fixes the order
 * of prompts, commands and messages as well as the outcome. The first table covers one device and
 * its ways of opening, from tokens over key files to the passphrase. The second unlocks two
 * devices with the same unlocker, which keeps the passphrase of the first for the next. The last
 * test has no cryptsetup at all.
 */
#include "init/luks_unlock.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/crypttab.h"
#include "init/fake_boot.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using testing::FakeCommandRunner;
using testing::FakeConsole;
using testing::kCtrlD;
using testing::kEchoOn;
using testing::TempTree;
using testing::Transcript;

// Both probe() and the LuksTarget carry this value, so the device on the machine and the one to
// unlock are the same volume.
constexpr const char* kUuid = "5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f";
// What opens the device: the passphrase, and the bytes of a key file that opens it.
constexpr std::string_view kPassphrase = "correct horse";

// The one LUKS device of the machine, /dev/vdb.
class OneLuksDisk : public BlockDevices {
 public:
  // Name, path and device number must stay in step with the "/dev/vdb" that is_block_device() and
  // probe() compare against and that the expected commands spell out.
  std::vector<BlockDevice> list() const override { return {{"vdb", "/dev/vdb", "254:16"}}; }
  bool is_block_device(const std::string& path) const override { return path == "/dev/vdb"; }
  std::optional<ProbeResult> probe(const std::string& path) const override {
    // Any other path has nothing on it, as a path without a readable device would, so a lookup of
    // the wrong device cannot succeed by accident.
    if (path != "/dev/vdb") return std::nullopt;
    return ProbeResult{"crypto_LUKS", kUuid, "", ""};
  }
};

// Key devices that are directories of the test's tree, by what names them; the others never
// come. Mounting and putting away go into the transcript in brackets.
class FakeKeyDevices : public KeyDevices {
 public:
  // The map's keys are the text of the device as rd.luks.key= gives it after the colon, such as
  // "LABEL=usbkey"; its values are the directories that stand in for the mounted file system.
  FakeKeyDevices(Transcript& transcript, std::map<std::string, std::string> dirs)
      : transcript_(transcript), dirs_(std::move(dirs)) {}
  // The attempt is recorded before the result is known, and one that finds no device is marked ":
  // not there". The returned directory is what the unlocker puts in front of the key's path: /key
  // on LABEL=usbkey becomes {tmp}/usb/key.
  std::optional<std::string> mount(const RootSpec& spec, const std::string& what) override {
    const auto dir = dirs_.find(spec.text);
    transcript_.push_back("[key device " + spec.text + " for " + what + (dir == dirs_.end() ? ": not there]" : "]"));
    if (dir == dirs_.end()) return std::nullopt;
    return dir->second;
  }
  // Each call leaves a line, so a missing or a second release fails the row. The rows expect it
  // right after the key file was used or found absent, before the result is said, and not at all
  // when the mount gave nothing.
  void release() override { transcript_.push_back("[key device released]"); }

 private:
  Transcript& transcript_;
  std::map<std::string, std::string> dirs_;
};

// The rows use designated initializers, which C++ accepts only in declaration order: moving a
// field here breaks rows that set it. Left at its defaults, a row is a device with no key file and
// no token on a boot with a console, so the passphrase prompt is the only way in.
struct Case {
  const char* name;
  // May contain {tmp}, which is replaced by the row's temporary directory. "none" is how a
  // crypttab line says that there is no key file.
  std::string key = "none";       // the key field of the device's crypttab line
  std::string options = "luks";   // its options field
  std::string cmdline = "";       // rd.luks.key= and the like
  Luks2Tokens header = {};        // the tokens in the device's LUKS2 header
  // Token kinds separated by spaces, with or without a newline at the end; the rows use both. A
  // kind in the header but not here must lead to a message and no run.
  std::string image_tokens = "";  // etc/initramfs/luks-tokens
  std::optional<std::string> unseals = std::nullopt;  // what the token opens with: "" without a PIN; none: nothing (a fresh TPM)
  std::vector<std::string> typed = {};
  bool console = true;
  // Stands for a failure that is not about the key. After a typed passphrase it ends the unlock
  // with an error at once, without another prompt; after a key file the next way is still tried.
  int cryptsetup_fails = 0;  // every `cryptsetup open` ends with this status, when not 0
  Transcript expected = {};
  std::string outcome = "unlocked";  // or "waits" (no console to ask on), or the error
};

// Puts the temporary directory in for every {tmp}, 5 characters at a time. The search starts from
// the front again after each replacement, so `tmp` itself must not contain "{tmp}", or the loop
// would not end.
std::string replaced(std::string text, const std::string& tmp) {
  for (size_t at; (at = text.find("{tmp}")) != std::string::npos;) text.replace(at, 5, tmp);
  return text;
}

// Prompt as FakeConsole records it: "> " in front, and the typed answer directly behind, hence the
// space at the end and the rows that append the answer.
const std::string kAsk = "> Passphrase for /dev/vdb (root): ";
// The passphrase travels on standard input (--key-file=-), never as an argument. Since cryptsetup
// takes a newline there as part of the key, the closing quote directly after the typed text also
// checks that none is sent along.
std::string open_with(std::string_view typed) {
  return "$ cryptsetup open --type luks --key-file=- /dev/vdb root <<< '" + std::string(typed) + "'";
}
// --token-only keeps cryptsetup from asking for a passphrase itself when the token fails, which
// leaves the fallback to the unlocker. Without a PIN the input is empty but present: the fake
// runner writes <<< '' for it, and nothing at all for a run without input.
std::string open_tpm2(std::string_view pin) {
  return "$ cryptsetup open --type luks2 --token-only --token-type systemd-tpm2 /dev/vdb root <<< '" +
         std::string(pin) + "'";
}
// Said in this short form for a passphrase typed at the prompt. Keys from elsewhere name their
// source behind it, and as lines are compared whole, the two cannot be mistaken for each other.
const std::string kUnlocked = "unlocked /dev/vdb (root)";
// Comes between two tries and not after the last: three wrong passphrases give it twice, and the
// third ends in the error instead.
const std::string kWrongTryAgain = "wrong passphrase for /dev/vdb (root), try again";

// Each row a device on a boot: the ways tried in order, what is asked and said, and how it ends.
TEST(LuksUnlock, TriesTokensThenKeyFilesThenThePassphrase) {
  // PIN tries and passphrase tries are counted apart: after the PINs 1, 2 and 3 have failed, the
  // passphrase is still asked for. End of input uses up a try in both without running cryptsetup,
  // but it is commented on only at the passphrase prompt. A token or key file that fails leads on
  // to the next way and does not end the unlock.
  const Case cases[] = {
      // The passphrase, as many times as tries= says.
      {.name = "RightAtOnce", .typed = {"correct horse"}, .expected = {kAsk + "correct horse", open_with(kPassphrase), kUnlocked}},
      {.name = "WrongThenRight",
       .typed = {"wrong", "correct horse"},
       .expected = {kAsk + "wrong", open_with("wrong"), kWrongTryAgain, kAsk + "correct horse", open_with(kPassphrase),
                    kUnlocked}},
      {.name = "WrongThreeTimes",
       .typed = {"a", "b", "c"},
       .expected = {kAsk + "a", open_with("a"), kWrongTryAgain, kAsk + "b", open_with("b"), kWrongTryAgain, kAsk + "c",
                    open_with("c")},
       .outcome = "failed to unlock /dev/vdb (root): wrong passphrase 3 times"},
      {.name = "TriesOneWrongOnce",
       .options = "luks,tries=1",
       .typed = {"a"},
       .expected = {kAsk + "a", open_with("a")},
       .outcome = "failed to unlock /dev/vdb (root): wrong passphrase 1 time"},
      {.name = "TriesZeroAsksUntilRight",
       .options = "tries=0",
       .typed = {"a", "b", "c", "d", "correct horse"},
       .expected = {kAsk + "a", open_with("a"), kWrongTryAgain, kAsk + "b", open_with("b"), kWrongTryAgain, kAsk + "c",
                    open_with("c"), kWrongTryAgain, kAsk + "d", open_with("d"), kWrongTryAgain, kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "CtrlDCountsAsAWrongTry",
       .typed = {std::string(kCtrlD), "correct horse"},
       .expected = {kAsk + "^D", "no passphrase for /dev/vdb (root) (end of input), try again", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "CtrlDEveryTimeRunsNothing",
       .typed = {std::string(kCtrlD), std::string(kCtrlD), std::string(kCtrlD)},
       .expected = {kAsk + "^D", "no passphrase for /dev/vdb (root) (end of input), try again", kAsk + "^D",
                    "no passphrase for /dev/vdb (root) (end of input), try again", kAsk + "^D"},
       .outcome = "failed to unlock /dev/vdb (root): wrong passphrase 3 times"},
      {.name = "LineOptionsOpenIt",
       .options = "luks,discard,read-only",
       .typed = {"correct horse"},
       .expected = {kAsk + "correct horse",
                    "$ cryptsetup open --type luks --key-file=- --allow-discards --readonly /dev/vdb root <<< 'correct horse'",
                    kUnlocked}},
      {.name = "CryptsetupFailsOtherwise",
       .typed = {"correct horse"},
       .cryptsetup_fails = 1,
       .expected = {kAsk + "correct horse", open_with(kPassphrase)},
       .outcome = "failed to unlock /dev/vdb (root): cryptsetup ended with status 1"},
      {.name = "EchoStaysOn",
       .typed = {std::string(kEchoOn)},
       .expected = {kAsk + std::string(kEchoOn)},
       .outcome = "failed to unlock /dev/vdb (root): echo cannot be turned off on the console, so no passphrase is asked"},
      {.name = "NoConsoleWaits",
       .console = false,
       .expected = {"no console to ask the passphrase for /dev/vdb (root) on: waiting; boot with a console (console=) to "
                    "unlock it"},
       .outcome = "waits"},

      // Key files: the crypttab line's, then rd.luks.key='s, each on its own; the prompt when none opens it.
      {.name = "CrypttabKeyFileOpensWithoutAPrompt",
       .key = "{tmp}/key",
       .options = "luks,discard",
       .expected = {"$ cryptsetup open --type luks --key-file={tmp}/key --allow-discards /dev/vdb root",
                    "unlocked /dev/vdb (root) with key file {tmp}/key"}},
      {.name = "WrongCrypttabKeyFileFallsBackToThePrompt",
       .key = "{tmp}/wrong-key",
       .typed = {"correct horse"},
       .expected = {"$ cryptsetup open --type luks --key-file={tmp}/wrong-key /dev/vdb root",
                    "key file {tmp}/wrong-key does not open /dev/vdb (root)", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "MissingKeyFileIsSaidAndSkipped",
       .key = "{tmp}/no-such-key",
       .typed = {"correct horse"},
       .expected = {"key file {tmp}/no-such-key for /dev/vdb (root) is not in this image", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "CommandLineKeyAfterTheCrypttabs",
       .key = "{tmp}/wrong-key",
       .cmdline = "rd.luks.key={tmp}/key",
       .expected = {"$ cryptsetup open --type luks --key-file={tmp}/wrong-key /dev/vdb root",
                    "key file {tmp}/wrong-key does not open /dev/vdb (root)",
                    "$ cryptsetup open --type luks --key-file={tmp}/key /dev/vdb root",
                    "unlocked /dev/vdb (root) with key file {tmp}/key"}},
      {.name = "KeyOnAKeyDevice",
       .cmdline = "rd.luks.key=/key:LABEL=usbkey",
       .expected = {"[key device LABEL=usbkey for /dev/vdb (root)]",
                    "$ cryptsetup open --type luks --key-file={tmp}/usb/key /dev/vdb root", "[key device released]",
                    "unlocked /dev/vdb (root) with key file /key:LABEL=usbkey"}},
      {.name = "KeyFileNotOnTheKeyDevice",
       .cmdline = "rd.luks.key=/other:LABEL=usbkey",
       .typed = {"correct horse"},
       .expected = {"[key device LABEL=usbkey for /dev/vdb (root)]", "[key device released]",
                    "key file /other for /dev/vdb (root) is not on LABEL=usbkey", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "KeyDeviceThatNeverComesFallsBackToThePrompt",
       .cmdline = "rd.luks.key=/key:UUID=0000-1111",
       .typed = {"correct horse"},
       .expected = {"[key device UUID=0000-1111 for /dev/vdb (root): not there]", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "KeyFileCryptsetupFailsOtherwise",
       .key = "{tmp}/key",
       .console = false,
       .cryptsetup_fails = 1,
       .expected = {"$ cryptsetup open --type luks --key-file={tmp}/key /dev/vdb root",
                    "key file {tmp}/key did not open /dev/vdb (root): cryptsetup ended with status 1",
                    "no console to ask the passphrase for /dev/vdb (root) on: waiting; boot with a console (console=) to "
                    "unlock it"},
       .outcome = "waits"},

      // Tokens, when the image carries their plugins; a PIN three times at most.
      {.name = "TpmTokenOpensWithoutAPrompt",
       .header = {.tpm2 = true},
       .image_tokens = "tpm2\n",
       .unseals = "",
       .expected = {open_tpm2(""), "unlocked /dev/vdb (root) with its TPM2 token"}},
      {.name = "AFreshTpmFallsBackToThePassphrase",
       .header = {.tpm2 = true},
       .image_tokens = "tpm2 fido2\n",
       .typed = {"correct horse"},
       .expected = {open_tpm2(""), "the TPM2 token did not open /dev/vdb (root)", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "ImageWithoutThePluginSaysSo",
       .header = {.tpm2 = true},
       .image_tokens = "fido2\n",
       .unseals = "",
       .typed = {"correct horse"},
       .expected = {"the image cannot use the TPM2 token of /dev/vdb (root) (luks-tokens in tovrel.conf)",
                    kAsk + "correct horse", open_with(kPassphrase), kUnlocked}},
      {.name = "TpmPinWrongThenRight",
       .header = {.tpm2 = true, .tpm2_pin = true},
       .image_tokens = "tpm2",
       .unseals = "1234",
       .typed = {"1111", "1234"},
       .expected = {"> TPM2 PIN for /dev/vdb (root): 1111", open_tpm2("1111"), "wrong TPM2 PIN for /dev/vdb (root), try again",
                    "> TPM2 PIN for /dev/vdb (root): 1234", open_tpm2("1234"), "unlocked /dev/vdb (root) with its TPM2 token"}},
      {.name = "TpmPinWrongThreeTimesFallsBackToThePassphrase",
       .header = {.tpm2 = true, .tpm2_pin = true},
       .image_tokens = "tpm2",
       .unseals = "1234",
       .typed = {"1", "2", "3", "correct horse"},
       .expected = {"> TPM2 PIN for /dev/vdb (root): 1", open_tpm2("1"), "wrong TPM2 PIN for /dev/vdb (root), try again",
                    "> TPM2 PIN for /dev/vdb (root): 2", open_tpm2("2"), "wrong TPM2 PIN for /dev/vdb (root), try again",
                    "> TPM2 PIN for /dev/vdb (root): 3", open_tpm2("3"), "the TPM2 token did not open /dev/vdb (root)",
                    kAsk + "correct horse", open_with(kPassphrase), kUnlocked}},
      {.name = "CtrlDAtThePinIsATryWithoutARun",
       .header = {.tpm2 = true, .tpm2_pin = true},
       .image_tokens = "tpm2",
       .unseals = "1234",
       .typed = {std::string(kCtrlD), "1234"},
       .expected = {"> TPM2 PIN for /dev/vdb (root): ^D", "> TPM2 PIN for /dev/vdb (root): 1234", open_tpm2("1234"),
                    "unlocked /dev/vdb (root) with its TPM2 token"}},
      {.name = "CrypttabSaysNoPin",
       .options = "luks,tpm2-device=auto,tpm2-pin=no",
       .header = {.tpm2 = true, .tpm2_pin = true},
       .image_tokens = "tpm2",
       .unseals = "",
       .expected = {"$ cryptsetup open --type luks2 --token-only --token-type systemd-tpm2 /dev/vdb root <<< ''",
                    "unlocked /dev/vdb (root) with its TPM2 token"}},
      {.name = "Fido2FromTheCrypttabLine",
       .options = "luks,fido2-device=auto",
       .image_tokens = "tpm2 fido2",
       .unseals = "",
       .expected = {"$ cryptsetup open --type luks2 --token-only --token-type systemd-fido2 /dev/vdb root <<< ''",
                    "unlocked /dev/vdb (root) with its FIDO2 token"}},
      {.name = "TokenThenKeyFileThenPassphrase",
       .key = "{tmp}/wrong-key",
       .header = {.fido2 = true},
       .image_tokens = "fido2",
       .typed = {"correct horse"},
       .expected = {"$ cryptsetup open --type luks2 --token-only --token-type systemd-fido2 /dev/vdb root <<< ''",
                    "the FIDO2 token did not open /dev/vdb (root)",
                    "$ cryptsetup open --type luks --key-file={tmp}/wrong-key /dev/vdb root",
                    "key file {tmp}/wrong-key does not open /dev/vdb (root)", kAsk + "correct horse",
                    open_with(kPassphrase), kUnlocked}},
      {.name = "PinTokenWithoutAConsoleIsNotTried",
       .header = {.tpm2 = true, .tpm2_pin = true},
       .image_tokens = "tpm2",
       .unseals = "1234",
       .console = false,
       .expected = {"the TPM2 token did not open /dev/vdb (root)",
                    "no console to ask the passphrase for /dev/vdb (root) on: waiting; boot with a console (console=) to "
                    "unlock it"},
       .outcome = "waits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // `key` and `usb/key` hold the very bytes that open the device, as the fake cryptsetup
    // compares whole contents. no-such-key is left out on purpose, so that the row naming it finds
    // no file.
    tree.write("key", kPassphrase);
    tree.write("wrong-key", "not it");
    tree.write("usb/key", kPassphrase);
    const std::string tmp = tree.root().native();
    Transcript transcript;
    // Plays cryptsetup by looking at how the key is handed over: a token, standard input or a
    // file. It checks the key and not the remaining options; those are covered by the transcript,
    // which holds the full command.
    const auto cryptsetup = [&](const std::vector<std::string>& args, std::optional<std::string_view> input) -> Result<int> {
      // Comes first, so that the forced status applies even when the key given is right.
      if (c.cryptsetup_fails != 0) return c.cryptsetup_fails;
      for (const auto& arg : args) {
        // Reads as: status 0 if there is something to unseal with and the input equals it, else 1.
        // A row without `unseals` thus fails for any PIN, while "" opens for an empty input only;
        // a run without any input does not compare equal to "".
        if (arg == "--token-only") return c.unseals && input == *c.unseals ? 0 : 1;
        // Has to be tested before the file case below: this argument starts with "--key-file="
        // too, and would be taken for a file named "-".
        if (arg == "--key-file=-") return input == kPassphrase ? 0 : kWrongPassphrase;
        // 11 is the length of "--key-file=", so the rest is the path. The file is really read,
        // which means that a path put together wrongly, or one outside the tree, does not open the
        // device.
        if (arg.starts_with("--key-file=")) return testing::read_file(arg.substr(11)) == kPassphrase ? 0 : kWrongPassphrase;
      }
      // An error and not a status: a command that names no source for its key is a mistake in how
      // it was built, and no row expects one.
      return fail("no key given");
    };
    FakeCommandRunner runner(transcript, {"cryptsetup"}, {{"cryptsetup", cryptsetup}});
    FakeConsole console(transcript, c.typed, c.console);
    const OneLuksDisk disks;
    // Only this label is present. The row with UUID=0000-1111 therefore meets a device that does
    // not turn up.
    FakeKeyDevices key_devices(transcript, {{"LABEL=usbkey", tmp + "/usb"}});
    // The crypttab goes in as text, with a comment line in front that has to be skipped. The key
    // file is taken from this text, which is why {tmp} is replaced before it is handed over.
    LuksUnlocker unlocker(runner, console, disks, key_devices,
                          "# the image's\nroot /dev/vdb " + replaced(c.key, tmp) + " " + c.options + "\n", c.image_tokens);
    // The options reach the unlocker twice, in the crypttab text and parsed in the target. Both
    // come from c.options, so they cannot disagree.
    const LuksTarget target{"/dev/vdb", kUuid, "root", parse_crypttab_options(c.options)};

    const auto unlocked = unlocker.unlock(target, c.header, parse_storage_options(replaced(c.cmdline, tmp)));

    // Folds the three ways an unlock can end into one string: an error gives its whole chain, true
    // gives "unlocked", and false means that there was no console to ask on, so the boot waits.
    const std::string outcome = !unlocked ? unlocked.error().chain() : *unlocked ? "unlocked" : "waits";
    EXPECT_EQ(outcome, c.outcome);
    // The directory differs from run to run, so the expected lines can be completed only here,
    // with the same path that the crypttab and the command line were given.
    Transcript expected;
    for (const auto& line : c.expected) expected.push_back(replaced(line, tmp));
    // Compares every line and its position, so an extra message or a command run too early fails
    // as much as a missing one.
    EXPECT_EQ(transcript, expected) << testing::shown_transcript(transcript);
    // Catches answers that were never asked for. The opposite, a prompt with no answer left, is
    // reported by FakeConsole::ask().
    EXPECT_EQ(console.left(), 0u);
  }
}

// Must differ from kUuid, or the two disks would look like one volume.
constexpr const char* kOtherUuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

// Two LUKS devices, /dev/vdb and /dev/vdc.
class TwoLuksDisks : public BlockDevices {
 public:
  std::vector<BlockDevice> list() const override { return {{"vdb", "/dev/vdb", "254:16"}, {"vdc", "/dev/vdc", "254:32"}}; }
  bool is_block_device(const std::string& path) const override { return path == "/dev/vdb" || path == "/dev/vdc"; }
  std::optional<ProbeResult> probe(const std::string& path) const override {
    // Turns away everything but the two disks, which is what allows the choice below to take any
    // path that is not /dev/vdb for /dev/vdc.
    if (!is_block_device(path)) return std::nullopt;
    return ProbeResult{"crypto_LUKS", path == "/dev/vdb" ? kUuid : kOtherUuid, "", ""};
  }
};

// A console whose usability a test switches between two devices.
class SwitchedConsole : public BootConsole {
 public:
  // FakeConsole fixes its usability when it is built, so this wrapper passes on what is said and
  // asked and answers usable() itself. The wrapped console is held by reference and must outlive
  // it.
  explicit SwitchedConsole(FakeConsole& console) : console_(console) {}
  void say(std::string_view line) override { console_.say(line); }
  bool usable() const override { return usable_; }
  Answer ask(std::string_view prompt, Secret& secret) override { return console_.ask(prompt, secret); }
  // Public so that the test can flip it between the two unlocks.
  bool usable_ = true;

 private:
  FakeConsole& console_;
};

// The first device is the same in each row, opened by kPassphrase from the prompt; the fields
// describe what is different about the second one and what happens in between.
struct TwoDevicesCase {
  const char* name;
  std::string second_passphrase = "correct horse";  // what opens /dev/vdc
  // The options must be the last field with no space behind them, because the test cuts them out
  // from the last space on.
  std::string second_line = "home /dev/vdc none luks";  // its crypttab line
  std::vector<std::string> typed = {};
  bool forget_between = false;  // forget_passphrase() after the first device
  // Set to false, it takes effect after the first device is open, since that one still needs its
  // passphrase typed.
  bool console_for_second = true;
  Transcript expected = {};
};

// Two devices unlocked one after the other by one unlocker: the passphrase that opened the first
// is tried on the second before anything is asked, but after the second's own keys.
TEST(LuksUnlock, TheLastPassphraseIsTriedOnTheNextDevice) {
  const std::string ask_root = "> Passphrase for /dev/vdb (root): ";
  const std::string ask_home = "> Passphrase for /dev/vdc (home): ";
  // Like open_with(), but with the device and its mapped name left open, as the rows need the same
  // command for both disks.
  const auto open = [](const char* device, const char* name, std::string_view typed, std::string flags = "") {
    return "$ cryptsetup open --type luks " + flags + "--key-file=- " + device + " " + name + " <<< '" +
           std::string(typed) + "'";
  };
  // What is kept is the passphrase that worked: after "wrong" and then "correct horse", only the
  // latter is run against /dev/vdc. If it does not open that device, no message says so and the
  // prompt follows directly. The success line names the device the passphrase came from, which
  // tells it from one that was typed.
  const TwoDevicesCase cases[] = {
      {.name = "OnePassphraseOnePrompt",
       .typed = {"correct horse"},
       .expected = {ask_root + "correct horse", open("/dev/vdb", "root", kPassphrase), kUnlocked,
                    open("/dev/vdc", "home", kPassphrase),
                    "unlocked /dev/vdc (home) with the passphrase that opened /dev/vdb (root)"}},
      {.name = "ThePassphraseTypedAfterAWrongTryIsKept",
       .typed = {"wrong", "correct horse"},
       .expected = {ask_root + "wrong", open("/dev/vdb", "root", "wrong"), kWrongTryAgain, ask_root + "correct horse",
                    open("/dev/vdb", "root", kPassphrase), kUnlocked, open("/dev/vdc", "home", kPassphrase),
                    "unlocked /dev/vdc (home) with the passphrase that opened /dev/vdb (root)"}},
      // A kept passphrase that does not open the next device is no try of its own: tries=1 still
      // leaves one prompt.
      {.name = "AnotherPassphraseIsAskedSilently",
       .second_passphrase = "battery staple",
       .second_line = "home /dev/vdc none luks,tries=1",
       .typed = {"correct horse", "battery staple"},
       .expected = {ask_root + "correct horse", open("/dev/vdb", "root", kPassphrase), kUnlocked,
                    open("/dev/vdc", "home", kPassphrase), ask_home + "battery staple",
                    open("/dev/vdc", "home", "battery staple"), "unlocked /dev/vdc (home)"}},
      {.name = "TheNextDevicesKeyFileComesFirst",
       .second_line = "home /dev/vdc {tmp}/key luks",
       .typed = {"correct horse"},
       .expected = {ask_root + "correct horse", open("/dev/vdb", "root", kPassphrase), kUnlocked,
                    "$ cryptsetup open --type luks --key-file={tmp}/key /dev/vdc home",
                    "unlocked /dev/vdc (home) with key file {tmp}/key"}},
      {.name = "ForgottenAfterTheLastDevice",
       .typed = {"correct horse", "correct horse"},
       .forget_between = true,
       .expected = {ask_root + "correct horse", open("/dev/vdb", "root", kPassphrase), kUnlocked,
                    ask_home + "correct horse", open("/dev/vdc", "home", kPassphrase), "unlocked /dev/vdc (home)"}},
      {.name = "OpensTheNextDeviceWithoutAConsole",
       .typed = {"correct horse"},
       .console_for_second = false,
       .expected = {ask_root + "correct horse", open("/dev/vdb", "root", kPassphrase), kUnlocked,
                    open("/dev/vdc", "home", kPassphrase),
                    "unlocked /dev/vdc (home) with the passphrase that opened /dev/vdb (root)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // Holds whatever opens the second device, so a crypttab line with {tmp}/key opens it without
    // the kept passphrase being tried.
    tree.write("key", c.second_passphrase);
    const std::string tmp = tree.root().native();
    Transcript transcript;
    const auto cryptsetup = [&](const std::vector<std::string>& args, std::optional<std::string_view> input) -> Result<int> {
      // The command ends in the device and then the mapped name, so the last argument but one
      // tells which disk is being opened and which key is right for it. New arguments have to go
      // before these two.
      const std::string_view opens = args[args.size() - 2] == "/dev/vdb" ? kPassphrase : std::string_view(c.second_passphrase);
      for (const auto& arg : args) {
        // Checked ahead of the general --key-file= case, which would otherwise read "-" as a path.
        if (arg == "--key-file=-") return input == opens ? 0 : kWrongPassphrase;
        if (arg.starts_with("--key-file=")) return testing::read_file(arg.substr(11)) == opens ? 0 : kWrongPassphrase;
      }
      return fail("no key given");
    };
    FakeCommandRunner runner(transcript, {"cryptsetup"}, {{"cryptsetup", cryptsetup}});
    FakeConsole typing(transcript, c.typed);
    SwitchedConsole console(typing);
    const TwoLuksDisks disks;
    FakeKeyDevices key_devices(transcript, {});
    const std::string second_line = replaced(c.second_line, tmp);
    // One unlocker for both devices, since the kept passphrase lives inside it; a second unlocker
    // would have nothing to try. Its crypttab has a line for each device, as the key file is
    // looked up there.
    LuksUnlocker unlocker(runner, console, disks, key_devices, "root /dev/vdb none luks\n" + second_line + "\n", "");

    EXPECT_OK(unlocker.unlock({"/dev/vdb", kUuid, "root", parse_crypttab_options("luks")}, {}, {}));
    // After this the second device is treated like the first: it asks, even though the same
    // passphrase would have opened it.
    if (c.forget_between) unlocker.forget_passphrase();
    // Switched only now, after the first unlock. With no console for the second device, the kept
    // passphrase is the one thing that can open it.
    console.usable_ = c.console_for_second;
    // The options are what follows the last space of the line: "home /dev/vdc none luks,tries=1"
    // gives "luks,tries=1". They match the crypttab text because both come from second_line.
    const auto unlocked = unlocker.unlock(
        {"/dev/vdc", kOtherUuid, "home", parse_crypttab_options(second_line.substr(second_line.rfind(' ') + 1))}, {}, {});

    // Stops the row here on an error, as the next check reads the value. That check is needed as
    // well: false is no error, but means that the device is still locked and waiting.
    ASSERT_OK(unlocked);
    EXPECT_TRUE(*unlocked);
    Transcript expected;
    for (const auto& line : c.expected) expected.push_back(replaced(line, tmp));
    EXPECT_EQ(transcript, expected) << testing::shown_transcript(transcript);
    EXPECT_EQ(typing.left(), 0u);
  }
}

// A token is present and the image's list allows it, so nothing but the absent program stands in
// the way. The fake runner writes a command down before it checks whether the program exists, so
// the empty transcript proves that no run was even attempted, and that nothing was said or asked.
// The reason has to come back in the error alone.
TEST(LuksUnlock, AnImageWithoutCryptsetupAsksNothing) {
  Transcript transcript;
  FakeCommandRunner runner(transcript, {"lvm"});
  FakeConsole console(transcript, {});
  const OneLuksDisk disks;
  FakeKeyDevices key_devices(transcript, {});
  LuksUnlocker unlocker(runner, console, disks, key_devices, "", "tpm2");
  const auto unlocked = unlocker.unlock({"/dev/vdb", kUuid, "root"}, {.tpm2 = true}, {});
  EXPECT_EQ(error_chain(unlocked), "failed to unlock /dev/vdb (root): cryptsetup is not in this image");
  EXPECT_EQ(transcript, Transcript{});
}

}  // namespace
}  // namespace tovrel::init
