#include "init/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "init/console.h"
#include "init/device_mapper.h"
#include "formats/luks_header.h"
#include "init/luks_keys.h"
#include "init/loader_wait.h"
#include "init/module_loader.h"
#include "init/passphrase.h"
#include "init/read_file.h"
#include "init/root_device.h"
#include "init/root_search.h"
#include "init/udev_records.h"
#include "formats/text.h"

namespace tovrel::init {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long the storage setup may wait without news before it says which crypttab lines name no
// device found yet.
constexpr auto kCrypttabNotice = std::chrono::seconds(5);
// How long the resume device is waited for once the root is there: a swap made again with a
// new UUID never comes, and must not hold the boot.
constexpr auto kResumeWait = std::chrono::seconds(5);
// cryptsetup's exit status for a passphrase that opens no key slot.
constexpr int kWrongPassphrase = 2;

// The programs see no udev: libdevmapper makes the device nodes itself.
char kPathEnv[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kNoUdevEnv[] = "DM_DISABLE_UDEV=1";
char kNoFdWarningsEnv[] = "LVM_SUPPRESS_FD_WARNINGS=1";

// The machine's block devices, as sysfs lists them and libblkid probes them.
const SystemBlockDevices kBlockDevices;

std::string sys_block(const std::string& name, const std::string& file) {
  return "/sys/class/block/" + name + "/" + file;
}

// Every block device's name and number, which changes whenever one comes or goes, and each md
// array's state, which changes when it starts under the same name.
std::string block_devices_signature() {
  std::string signature;
  for (const auto& device : kBlockDevices.list()) {
    signature += device.name + "=" + device.dev;
    if (device.name.starts_with("md")) {
      signature += "/" + read_first_line(sys_block(device.name, "md/array_state")).value_or("");
    }
    signature += " ";
  }
  return signature;
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : kProgramDirs) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Runs a program of the image with a fixed argument list and the console as its output; with
// `input`, its standard input is a pipe that holds those bytes and then ends. Returns the exit
// status, or an error when it could not run or was killed.
Result<int> run(const std::string& program, const std::vector<std::string>& args, const Secret* input = nullptr) {
  const auto path = find_program(program);
  if (!path) return fail(program + " is not in this image");
  int fds[2] = {-1, -1};
  if (input && ::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::os(errno).context("failed to make a pipe for " + program));
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* envp[] = {kPathEnv, kNoUdevEnv, kNoFdWarningsEnv, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (input) ::dup2(fds[0], STDIN_FILENO);
    ::execve(path->c_str(), argv.data(), envp);
    _exit(127);
  }
  const int fork_errno = errno;
  if (input) {
    ::close(fds[0]);
    if (pid > 0) {
      std::string_view rest = input->view();
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(fds[1]);
  }
  if (pid < 0) return fail(Error::os(fork_errno).context("failed to start " + *path));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::os(errno).context("failed to wait for " + *path));
  }
  if (WIFSIGNALED(status)) return fail(*path + " was killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return fail(*path + " could not be run");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// /dev/mapper/<name> for every device-mapper device, and /dev/<vg>/<lv> for LVM's, as udev
// makes them: libdevmapper makes nodes of its own when udev is not running, and lvm links to those.
void make_device_mapper_names() {
  for (const auto& problem : link_device_mapper_names("", mapped_devices(""))) say("warning: failed to make " + problem);
}

// Renames the mapping `from` to `to` through device mapper's control device.
Result<void> rename_mapping(const std::string& from, const std::string& to) {
  const std::string what = "failed to rename /dev/mapper/" + from + " to " + to;
  if (from.size() >= DM_NAME_LEN || to.size() >= DM_NAME_LEN) return fail(what + ": name too long");
  // The new name follows the header, within data_size.
  alignas(dm_ioctl) char buffer[sizeof(dm_ioctl) + DM_NAME_LEN] = {};
  auto* io = reinterpret_cast<dm_ioctl*>(buffer);
  io->version[0] = DM_VERSION_MAJOR;
  io->data_size = sizeof buffer;
  io->data_start = sizeof(dm_ioctl);
  std::memcpy(io->name, from.data(), from.size());
  std::memcpy(buffer + sizeof(dm_ioctl), to.data(), to.size());
  const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) return fail_os(what + ": failed to open /dev/mapper/control", errno);
  const int status = ::ioctl(control, DM_DEV_RENAME, io);
  const int saved = errno;
  ::close(control);
  if (status != 0) return fail_os(what, saved);
  return {};
}

// The open LUKS mappings, each over one device.
std::vector<OpenLuks> open_luks_mappings(const std::vector<MappedDevice>& devices) {
  std::vector<OpenLuks> open;
  for (const auto& device : devices) {
    if (!device.uuid.starts_with("CRYPT-LUKS") || device.below.size() != 1) continue;
    std::string path = "/dev/" + device.below.front();
    std::replace(path.begin() + 5, path.end(), '!', '/');
    const std::string dev = read_first_line(sys_block(device.below.front(), "dev")).value_or("");
    if (const auto found = kBlockDevices.probe(path)) open.push_back({device.name, path, *found, dev});
  }
  return open;
}

// The LUKS devices present that nothing holds yet: an open one is held by its mapping.
std::vector<LuksDevice> unopened_luks_devices() {
  std::vector<LuksDevice> luks;
  for (const auto& device : kBlockDevices.list()) {
    if (!names_in(sys_block(device.name, "holders")).empty()) continue;
    const auto found = kBlockDevices.probe(device.path);
    if (found && found->type == "crypto_LUKS") luks.push_back({device.path, *found, device.dev});
  }
  return luks;
}

[[noreturn]] void wait_forever() {
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0) ::pause();
  }
}

// The number of the block device node at `path`, "major:minor", when there is one.
std::string node_number(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The numbers of the nodes that the crypttab's paths name, as far as they are there yet: LVM's
// /dev/<vg>/<lv> and /dev/mapper/<name> come once their layer is set up.
void find_crypttab_nodes(std::vector<CrypttabEntry>& crypttab) {
  for (auto& entry : crypttab) {
    if (entry.device.kind == RootSpec::Kind::Path) entry.dev = node_number(entry.device.value);
  }
}

// How long a key device may take to appear once a LUKS device waits for it: a USB stick's
// few seconds, with room for a slow machine.
constexpr auto kKeyDeviceWait = std::chrono::seconds(10);
// Where a key device is mounted, read-only, while its key is read.
constexpr const char* kKeyDeviceMount = "/run/tovrel-key";

// A key device mounted read-only at kKeyDeviceMount, unmounted when this goes out of scope.
class MountedKeyDevice {
 public:
  // Waits up to kKeyDeviceWait for the device `spec` names and mounts it; says in one line why
  // not when it cannot.
  MountedKeyDevice(const RootSpec& spec, const std::string& what) {
    const auto deadline = Clock::now() + kKeyDeviceWait;
    std::optional<std::string> path;
    while (!(path = find_device(spec)) && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
    if (!path) {
      say("key device " + spec.text + " for " + what + " did not appear within " +
          std::to_string(kKeyDeviceWait.count()) + " s (" + present_block_devices() + ")");
      return;
    }
    const auto found = kBlockDevices.probe(*path);
    const std::string type = found ? found->type : "";
    ::mkdir(kKeyDeviceMount, 0700);
    if (::mount(path->c_str(), kKeyDeviceMount, type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      say("failed to mount key device " + *path + " (" + (type.empty() ? "no file system found" : type) + ") for " +
          what + ": " + Error::os(errno).message());
      return;
    }
    mounted_ = true;
  }
  ~MountedKeyDevice() {
    if (mounted_ && ::umount2(kKeyDeviceMount, 0) != 0) ::umount2(kKeyDeviceMount, MNT_DETACH);
    ::rmdir(kKeyDeviceMount);
  }
  MountedKeyDevice(const MountedKeyDevice&) = delete;
  MountedKeyDevice& operator=(const MountedKeyDevice&) = delete;

  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

// The keys to try on `target`, in order: its crypttab line's, then rd.luks.key='s.
std::vector<LuksKey> keys_for(const LuksTarget& target, const StorageOptions& options) {
  std::vector<LuksKey> keys;
  const auto found = kBlockDevices.probe(target.path);
  if (found) {
    if (auto key = crypttab_key_for(read_file(kCrypttabPath).value_or(""), target.path, *found)) {
      keys.push_back(std::move(*key));
    }
  }
  keys.insert(keys.end(), options.luks_keys.begin(), options.luks_keys.end());
  return keys;
}

// Opens `target` with the first of its keys that opens it: cryptsetup reads the key file itself,
// so the key is never copied, shown or on a command line. Says why each key that does not open
// it did not. True when one did.
bool unlock_with_keys(const LuksTarget& target, const StorageOptions& options, const std::string& what) {
  for (const auto& key : keys_for(target, options)) {
    std::optional<MountedKeyDevice> device;
    std::string file = key.file;
    std::string where = "in this image";
    if (key.device) {
      device.emplace(*key.device, what);
      if (!device->mounted()) continue;
      file = kKeyDeviceMount + key.file;
      where = "on " + key.device->text;
    }
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      say("key file " + key.file + " for " + what + " is not " + where);
      continue;
    }
    std::vector<std::string> args = {"open", "--type", "luks", "--key-file=" + file};
    for (auto& flag : cryptsetup_open_flags(target.options)) args.push_back(std::move(flag));
    args.insert(args.end(), {target.path, target.name});
    auto status = run("cryptsetup", args);
    if (status && *status == 0) {
      say("unlocked " + what + " with key file " + key.text);
      return true;
    }
    if (!status) {
      say("warning: " + status.error().chain());
    } else if (*status == kWrongPassphrase) {
      say("key file " + key.text + " does not open " + what);
    } else {
      say("key file " + key.text + " did not open " + what + ": cryptsetup ended with status " + std::to_string(*status));
    }
  }
  return false;
}

// How often a token's PIN is asked before the passphrase prompt takes over.
constexpr int kPinTries = 3;

// The token kinds the image carries (etc/initramfs/luks-tokens).
bool image_has_token(std::string_view kind) {
  const std::string text = read_file(kLuksTokensPath).value_or("");
  for (const auto word : split_at(text, " \n\t")) {
    if (word == kind) return true;
  }
  return false;
}

// Opens `target` through its TPM2 or FIDO2 token when the image carries the token's plugin and
// the device's header (the tokens `header` found) or its crypttab line has one: cryptsetup's
// plugin unseals the key. A token with a PIN asks for it as for a passphrase, three times at
// most. Says why when the token does not open the device; true when it did.
bool unlock_with_token(const LuksTarget& target, const Luks2Tokens& header, const std::string& what) {
  const auto found = kBlockDevices.probe(target.path);
  if (!found) return false;
  const CrypttabTokens crypttab = crypttab_tokens_for(read_file(kCrypttabPath).value_or(""), target.path, *found);
  struct Kind {
    const char* name;   // as luks-tokens names it
    const char* shown;  // in messages
    bool present;
    bool pin;
  };
  const Kind kinds[] = {
      {"tpm2", "TPM2", header.tpm2 || crypttab.tpm2, crypttab.tpm2_pin.value_or(header.tpm2_pin)},
      {"fido2", "FIDO2", header.fido2 || crypttab.fido2, crypttab.fido2_pin.value_or(header.fido2_pin)},
  };
  for (const auto& kind : kinds) {
    if (!kind.present) continue;
    if (!image_has_token(kind.name)) {
      say(std::string("the image cannot use the ") + kind.shown + " token of " + what + " (luks-tokens in tovrel.conf)");
      continue;
    }
    std::vector<std::string> args = {"open", "--type", "luks2", "--token-only", "--token-type",
                                     std::string("systemd-") + kind.name};
    for (auto& flag : cryptsetup_open_flags(target.options)) args.push_back(std::move(flag));
    args.insert(args.end(), {target.path, target.name});
    const int tries = kind.pin ? kPinTries : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
      Secret pin;
      if (kind.pin) {
        if (!console_usable()) break;
        const Answer answer =
            read_passphrase(STDIN_FILENO, STDERR_FILENO, std::string(kind.shown) + " PIN for " + what + ": ", pin);
        if (answer != Answer::Line && answer != Answer::EndOfInput) break;
        if (answer == Answer::EndOfInput) continue;
      }
      // cryptsetup reads the PIN from its standard input, which is not a terminal.
      auto status = run("cryptsetup", args, &pin);
      pin.wipe();
      if (status && *status == 0) {
        say("unlocked " + what + " with its " + kind.shown + " token");
        return true;
      }
      if (!status) {
        say("warning: " + status.error().chain());
        break;
      }
      if (kind.pin && attempt < tries) say(std::string("wrong ") + kind.shown + " PIN for " + what + ", try again");
    }
    say(std::string("the ") + kind.shown + " token did not open " + what);
  }
  return false;
}

// Opens the device with a token (of those its header names) or its keys when one opens it;
// otherwise asks for the passphrase as many times as the crypttab's tries= says (three by
// default, no limit with 0) and opens the device with it. Every way opens it with the line's options. An empty line is asked again;
// Ctrl-D counts as a wrong try.
Result<void> unlock(const LuksTarget& target, const Luks2Tokens& header, const StorageOptions& options) {
  ::mkdir("/run/cryptsetup", 0700);
  const std::string what = target.path + " (" + target.name + ")";
  if (!find_program("cryptsetup")) return fail("failed to unlock " + what + ": cryptsetup is not in this image");
  if (unlock_with_token(target, header, what) || unlock_with_keys(target, options, what)) {
    make_device_mapper_names();
    return {};
  }
  if (!console_usable()) {
    // Nobody can answer, and the rescue shell would have no console either.
    say("no console to ask the passphrase for " + what + " on: waiting; boot with a console (console=) to unlock it");
    wait_forever();
  }
  const int tries = target.options.tries;
  std::vector<std::string> args = {"open", "--type", "luks", "--key-file=-"};
  for (auto& flag : cryptsetup_open_flags(target.options)) args.push_back(std::move(flag));
  args.insert(args.end(), {target.path, target.name});
  for (int attempt = 1; tries == 0 || attempt <= tries; ++attempt) {
    const bool last = tries != 0 && attempt == tries;
    Secret secret;
    const Answer answer = read_passphrase(STDIN_FILENO, STDERR_FILENO, "Passphrase for " + what + ": ", secret);
    if (answer == Answer::EchoStaysOn) {
      return fail("failed to unlock " + what + ": echo cannot be turned off on the console, so no passphrase is asked");
    }
    if (answer == Answer::ReadFailed) {
      return fail(Error::os(errno).context("failed to unlock " + what + ": no passphrase could be read from the console"));
    }
    if (answer == Answer::EndOfInput) {
      if (!last) say("no passphrase for " + what + " (end of input), try again");
      continue;
    }
    auto status = run("cryptsetup", args, &secret);
    secret.wipe();
    if (!status) return fail(std::move(status.error()).context("failed to unlock " + what));
    if (*status == 0) {
      make_device_mapper_names();
      say("unlocked " + what);
      return {};
    }
    if (*status != kWrongPassphrase) {
      return fail("failed to unlock " + what + ": cryptsetup ended with status " + std::to_string(*status));
    }
    if (!last) say("wrong passphrase for " + what + ", try again");
  }
  return fail("failed to unlock " + what + ": wrong passphrase " + std::to_string(tries) + (tries == 1 ? " time" : " times"));
}

std::vector<std::string> inactive_md_arrays() {
  std::vector<std::string> arrays;
  for (const auto& device : kBlockDevices.list()) {
    if (!device.name.starts_with("md")) continue;
    if (read_first_line(sys_block(device.name, "md/array_state")).value_or("") == "inactive") {
      arrays.push_back(device.name);
    }
  }
  return arrays;
}

class StorageSetup {
 public:
  StorageSetup(const std::vector<std::string>& layers, const StorageOptions& options, const RootSpec& root)
      : options_(options), root_(root) {
    const auto has = [&](std::string_view layer) { return std::find(layers.begin(), layers.end(), layer) != layers.end(); };
    md_ = has("md");
    lvm_ = has("lvm");
    luks_ = has("luks") && options.luks;
    crypttab_ = parse_crypttab(read_file(kCrypttabPath).value_or(""));
    for (const auto& entry : crypttab_) other_mappings_.push_back(entry.name);
    for (const auto& given : options.luks_names) other_mappings_.push_back(given.name);
  }

  // One round of every layer's step. True when it changed anything.
  Result<bool> step() {
    // Nothing new can be found while the block devices stay as they were at the last round.
    const std::string before = block_devices_signature();
    if (before == last_scan_) return false;
    last_scan_ = before;
    if (md_) assemble_md({"--assemble", "--scan", "--no-degraded"});
    if (lvm_) activate_lvm();
    if (luks_) {
      find_crypttab_nodes(crypttab_);
      for (const auto& target : choose_luks_targets(options_, crypttab_, unopened_luks_devices())) {
        std::string refused = target.refused;
        Luks2Tokens tokens;
        if (refused.empty()) {
          // Read within the format's bounds, before anything else of the device is used.
          auto header = luks2_tokens(read_luks_header(target.path));
          if (header) {
            tokens = *header;
          } else {
            refused = header.error().chain();
          }
        }
        if (!refused.empty()) {
          if (refused_.insert(target.path).second) say("not unlocking " + target.path + ": " + refused);
          continue;
        }
        if (auto r = unlock(target, tokens, options_); !r) return fail(std::move(r.error()));
      }
    }
    return block_devices_signature() != before;
  }

  // Says, once, which crypttab lines name no LUKS device that is there, when the crypttab
  // chooses what to unlock.
  void say_missing_crypttab_devices() {
    if (!luks_ || said_missing_ || !options_.luks_uuids.empty()) return;
    said_missing_ = true;
    find_crypttab_nodes(crypttab_);
    const auto missing =
        crypttab_lines_without_device(crypttab_, unopened_luks_devices(), open_luks_mappings(mapped_devices("")));
    for (const auto& line : missing) {
      say("waiting for the LUKS device of /etc/crypttab " + line + ": not found (" + present_block_devices() + ")");
    }
  }

  // What to do once the root is still missing after the wait: start the arrays that miss
  // members, since the root may be beneath any of them. True when it may have brought something.
  Result<bool> start_degraded() {
    if (!md_ || forced_) return false;
    forced_ = true;
    for (const auto& array : inactive_md_arrays()) {
      say("md array " + array + " still misses members: starting it degraded");
      assemble_md({"--run", "/dev/" + array});
    }
    assemble_md({"--assemble", "--scan", "--run"});
    if (const auto stuck = inactive_md_arrays(); !stuck.empty()) {
      std::string names;
      for (const auto& name : stuck) names += (names.empty() ? "" : ", ") + name;
      return fail("md array " + names + " cannot start: too few members (" + present_block_devices() + ")");
    }
    last_scan_.clear();
    return true;
  }

  // The resume device is no longer looked for: LVM activates for the root alone.
  void forget_resume() { resume_wanted_ = false; }

 private:
  void assemble_md(const std::vector<std::string>& args) {
    ::mkdir("/run/mdadm", 0755);
    if (auto r = run("mdadm", args); !r) say("warning: " + r.error().chain());
  }

  void activate_lvm() {
    ::mkdir("/run/lvm", 0700);
    ::mkdir("/run/lock", 0755);
    ::mkdir("/run/lock/lvm", 0700);
    const auto activation =
        choose_lvm_activation(options_, root_, resume_wanted_ ? options_.resume : std::nullopt, other_mappings_);
    for (const auto& args : lvm_activation_commands(activation)) {
      if (auto status = run("lvm", args); !status) say("warning: " + status.error().chain());
    }
    make_device_mapper_names();
  }

  const StorageOptions& options_;
  const RootSpec& root_;
  bool md_ = false, lvm_ = false, luks_ = false, forced_ = false, resume_wanted_ = true, said_missing_ = false;
  std::vector<CrypttabEntry> crypttab_;
  std::vector<std::string> other_mappings_;  // device-mapper names that are LUKS mappings, not LVs
  std::set<std::string> refused_;            // the LUKS devices not unlocked, each said once
  std::string last_scan_;
};

// Repeats the layers' steps until `found(fresh)` holds, or nothing has changed for `limit`
// (never, with `forever`); `fresh` is true at first and after a round that changed something,
// when a device looked at before may hold something else (an md array that started). `quiet()`
// runs each time a round changed nothing. True when found. Fails when a layer fails for good: a
// passphrase wrong three times.
Result<bool> step_until(StorageSetup& setup, const std::function<bool(bool fresh)>& found, Clock::duration limit,
                        bool forever, const std::function<void(Clock::duration)>& quiet) {
  auto last_change = Clock::now();
  bool fresh = true;
  for (;;) {
    if (found(fresh)) return true;
    auto changed = setup.step();
    if (!changed) return fail(std::move(changed.error()));
    fresh = *changed;
    if (*changed) {
      last_change = Clock::now();
      continue;
    }
    const auto since = Clock::now() - last_change;
    if (since >= std::min<Clock::duration>(limit, kCrypttabNotice) || (forever && since >= kCrypttabNotice)) {
      setup.say_missing_crypttab_devices();
    }
    if (!forever && since >= limit) return false;
    quiet(since);
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::vector<std::string> image_storage_layers() {
  std::vector<std::string> layers;
  const std::string text = read_file(kStorageLayersPath).value_or("");
  for (const auto layer : split_at(text, " \n\t")) layers.emplace_back(layer);
  return layers;
}

std::optional<std::string> find_device(const RootSpec& spec) {
  RootSearch search(spec, true, kBlockDevices);
  if (auto device = search.look(true)) return device->path;
  return std::nullopt;
}

void ResumeDevice::refuse(const std::string& device, const std::string& why) {
  say("not resuming from " + device + ": " + why);
  settled_ = true;
}

void ResumeDevice::disks_mounted(const std::string& what) {
  if (mounted_.empty()) mounted_ = what;
}

void ResumeDevice::offer(const std::string& cmdline, bool say_missing) {
  if (settled_) return;
  const StorageOptions options = parse_storage_options(cmdline);
  if (!options.resume) {
    if (!options.ignored_resume.empty()) {
      refuse(options.ignored_resume, "noresume on the kernel command line");
    }
    settled_ = true;
    return;
  }
  const std::string& text = options.resume->text;
  if (const auto mounted = mounted_from_disks(read_file("/proc/self/mountinfo").value_or(""))) {
    return refuse(text, *mounted + " is mounted, and resuming now could undo what was written to it");
  }
  if (!mounted_.empty()) {
    return refuse(text, mounted_ + " was mounted by an earlier try, and resuming now could undo what was written to it");
  }
  const auto path = find_device(*options.resume);
  if (!path) {
    if (say_missing) say("not resuming: " + text + " not found (" + present_block_devices() + ")");
    return;
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return refuse(*path, "not a block device");
  const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  const int fd = ::open("/sys/power/resume", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return refuse(*path + " (" + dev + ")", "failed to open /sys/power/resume: " + Error::os(errno).message());
  // With a hibernation image there, the kernel resumes from it and this write never returns.
  const bool written = ::write(fd, dev.data(), dev.size()) == static_cast<ssize_t>(dev.size());
  const int saved = errno;
  ::close(fd);
  if (!written) return refuse(*path + " (" + dev + ")", "the kernel refused it: " + Error::os(saved).message());
  refuse(*path + " (" + dev + ")", "the kernel found no hibernation image on it");
}

Result<void> prepare_storage(const std::string& cmdline, const BootOptions& boot, ModuleLoader& loader,
                             bool first_try, const ResumeDevice& resume_device) {
  const auto layers = image_storage_layers();
  StorageOptions options = parse_storage_options(cmdline);
  if (first_try) {
    for (const auto& warning : options.warnings) say("warning: " + warning);
  }
  if (!resume_device.pending()) options.resume.reset();
  if ((layers.empty() && !options.resume) || !boot.root) return {};
  const auto limit = std::chrono::seconds(boot.root_wait_seconds);
  // The layers' programs need the image's device-mapper, md and crypto modules.
  wait_for_loader(loader, "the storage layers", limit, boot.root_wait_forever);

  StorageSetup setup(layers, options, *boot.root);
  // A search remembers the devices that did not match: a fresh one looks at every device again.
  std::optional<RootSearch> root;
  const auto root_found = [&](bool fresh) {
    if (fresh || !root) root.emplace(*boot.root, true, kBlockDevices);
    return root->look(true).has_value();
  };
  bool said_waiting = false;
  const auto waiting = [&](Clock::duration quiet) {
    if (said_waiting || quiet < kQuietWait) return;
    said_waiting = true;
    say("waiting for root device " + boot.root->text +
        (boot.root_wait_forever ? " (rootwait: no time limit)" : " (up to " + std::to_string(limit.count()) + " s)"));
  };
  auto found = step_until(setup, root_found, limit, boot.root_wait_forever, waiting);
  if (found && !*found) {
    auto more = setup.start_degraded();
    if (!more) return fail(std::move(more.error()));
    if (*more) found = step_until(setup, root_found, limit, false, waiting);
    if (found && !*found) {
      return fail("gave up waiting for root device " + boot.root->text + " after " + std::to_string(limit.count()) +
                  " s (" + present_block_devices() + loader_state(loader) + ")");
    }
  }
  if (!found) return fail(std::move(found.error()));
  if (!options.resume) return {};
  // The root is there: a resume device that is not yet gets a short wait of its own, and
  // ResumeDevice::offer says it was not found.
  std::optional<RootSearch> resume;
  const auto resume_found = [&](bool fresh) {
    if (fresh || !resume) resume.emplace(*options.resume, true, kBlockDevices);
    return resume->look(true).has_value();
  };
  found = step_until(setup, resume_found, std::min<Clock::duration>(kResumeWait, limit), false, [](Clock::duration) {});
  if (!found) return fail(std::move(found.error()));
  setup.forget_resume();
  return {};
}

void hand_over_storage(const std::string& new_root, const std::string& cmdline) {
  auto devices = mapped_devices("");
  const auto open = open_luks_mappings(devices);
  if (!open.empty()) {
    // The root's paths name the image's nodes: /dev/mapper/<name> and /dev/<vg>/<lv> are there.
    auto crypttab = parse_crypttab(read_file(new_root + kCrypttabPath).value_or(""));
    find_crypttab_nodes(crypttab);
    std::vector<std::string> taken;
    for (const auto& device : devices) taken.push_back(device.name);
    const auto renames = plan_crypttab_renames(parse_storage_options(cmdline), crypttab, open, taken);
    for (const auto& rename : renames) {
      if (auto r = rename_mapping(rename.from, rename.to); !r) {
        say("warning: " + r.error().chain());
      } else {
        say("renamed /dev/mapper/" + rename.from + " to " + rename.to + " as the root's /etc/crypttab names it");
      }
    }
    if (!renames.empty()) devices = mapped_devices("");
  }
  if (!devices.empty()) {
    for (const auto& problem : link_device_mapper_names("", devices)) say("warning: failed to make " + problem);
  }
  for (const auto& problem : write_udev_records("", udev_records(""))) say("warning: failed to write " + problem);
}

}  // namespace tovrel::init
