#include "init/storage.h"

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "formats/luks_header.h"
#include "formats/text.h"
#include "init/btrfs_members.h"
#include "init/console.h"
#include "init/remote_unlock.h"
#include "init/shared_prompt.h"
#include "init/device_links.h"
#include "init/device_mapper.h"
#include "init/key_device.h"
#include "init/loader_wait.h"
#include "init/luks_unlock.h"
#include "init/lvm_activation.h"
#include "init/md_arrays.h"
#include "init/module_loader.h"
#include "init/read_file.h"
#include "init/root_device.h"
#include "init/root_mapping.h"
#include "init/root_search.h"
#include "init/stay_up.h"
#include "init/udev_records.h"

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
    if (const auto found = kBlockDevices.probe(path)) {
      open.push_back({device.name, path, *found, dev, device_links("", device.below.front())});
    }
  }
  return open;
}

// The LUKS devices present that nothing holds yet: an open one is held by its mapping.
std::vector<LuksDevice> unopened_luks_devices() {
  std::vector<LuksDevice> luks;
  for (const auto& device : kBlockDevices.list()) {
    if (!names_in(sys_block(device.name, "holders")).empty()) continue;
    const auto found = kBlockDevices.probe(device.path);
    if (found && found->type == "crypto_LUKS") {
      luks.push_back({device.path, *found, device.dev, device_links("", device.name)});
    }
  }
  return luks;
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

class StorageSetup {
 public:
  StorageSetup(const std::vector<std::string>& layers, const StorageOptions& options, const RootSpec& root,
               CommandRunner& runner, ModuleLoader& loader)
      : options_(options),
        root_(root),
        runner_(runner),
        key_devices_(loader),
        unlocker_(runner, console_, kBlockDevices, key_devices_, read_file(kCrypttabPath).value_or(""),
                  read_file(kLuksTokensPath).value_or("")),
        md_arrays_(runner, console_, kBlockDevices) {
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
    if (md_) md_arrays_.assemble({"--assemble", "--scan", "--no-degraded"});
    if (lvm_) activate();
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
        ::mkdir("/run/cryptsetup", 0700);
        auto unlocked = unlocker_.unlock(target, tokens, options_);
        if (!unlocked) return fail(std::move(unlocked.error()));
        if (!*unlocked) stay_up();
        make_device_mapper_names();
      }
      name_root_mapping();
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
    if (auto r = md_arrays_.start_degraded(); !r) return fail(std::move(r.error()));
    last_scan_.clear();
    return true;
  }

  // The resume device is no longer looked for: LVM activates for the root alone.
  void forget_resume() { resume_wanted_ = false; }

 private:
  // root=/dev/mapper/<name> on an image made for any machine: the one LUKS device there is
  // takes that name (root_mapping.h).
  void name_root_mapping() {
    if (root_.kind != RootSpec::Kind::Path || !root_.value.starts_with("/dev/mapper/") || !crypttab_.empty()) return;
    std::vector<std::string> taken;
    std::vector<OpenMapping> open;
    for (const auto& device : mapped_devices("")) {
      taken.push_back(device.name);
      if (!device.uuid.starts_with("CRYPT-LUKS")) continue;
      const auto inside = kBlockDevices.probe("/dev/" + device.kernel_name);
      open.push_back({device.name, inside ? inside->type : ""});
    }
    const auto rename =
        root_mapping_rename(root_, options_, crypttab_.size(), taken, open, unopened_luks_devices().size());
    if (!rename) return;
    if (auto r = rename_mapping(rename->from, rename->to); !r) {
      say("warning: " + r.error().chain());
      return;
    }
    say("renamed /dev/mapper/" + rename->from + " to " + rename->to + " as root= names it");
    make_device_mapper_names();
  }

  void activate() {
    activate_lvm(runner_, console_,
                 choose_lvm_activation(options_, root_, resume_wanted_ ? options_.resume : std::nullopt, other_mappings_));
    make_device_mapper_names();
  }

  const StorageOptions& options_;
  const RootSpec& root_;
  CommandRunner& runner_;
  SystemConsole system_console_;
  // The console's prompts, shared with the logins of remote unlock when the image has it.
  SharedPrompt console_{system_console_, STDIN_FILENO, STDERR_FILENO, remote_unlock_listener()};
  MountedKeyDevices key_devices_;
  LuksUnlocker unlocker_;
  MdArrays md_arrays_;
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
// `last_change`, when given, is set to when the last round changed something.
Result<bool> step_until(StorageSetup& setup, const std::function<bool(bool fresh)>& found, Clock::duration limit,
                        bool forever, const std::function<void(Clock::duration)>& quiet,
                        Clock::time_point* last_change_out = nullptr) {
  auto last_change = Clock::now();
  if (last_change_out) *last_change_out = last_change;
  bool fresh = true;
  for (;;) {
    if (found(fresh)) return true;
    auto changed = setup.step();
    if (!changed) return fail(std::move(changed.error()));
    fresh = *changed;
    if (*changed) {
      last_change = Clock::now();
      if (last_change_out) *last_change_out = last_change;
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

Result<void> prepare_storage(const std::string& cmdline, const BootOptions& boot, ModuleLoader& loader,
                             bool first_try, const ResumeDevice& resume_device, CommandRunner& runner,
                             RootWait& wait) {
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

  StorageSetup setup(layers, options, *boot.root, runner, loader);
  // A search remembers the devices that did not match: a fresh one looks at every device again.
  std::optional<RootSearch> root;
  // A btrfs root also waits for its other members, which a layer may bring; once the wait ends
  // without them, the root's mount says what is missing, at the end of this same wait.
  BtrfsMembers& btrfs = wait.btrfs;
  std::optional<std::string> not_whole;  // the btrfs root's device, while it misses members
  const auto root_found = [&](bool fresh) {
    if (fresh || !root) root.emplace(*boot.root, true, kBlockDevices);
    for (const auto& problem : btrfs.register_new()) say("warning: " + problem);
    const auto device = root->look(true);
    not_whole.reset();
    if (device && device->fs_type == "btrfs" && !btrfs.whole(device->path)) not_whole = device->path;
    return device && !not_whole;
  };
  bool said_waiting = false;
  const auto waiting = [&](Clock::duration quiet) {
    if (said_waiting || quiet < kQuietWait) return;
    said_waiting = true;
    const std::string until =
        boot.root_wait_forever ? " (rootwait: no time limit)" : " (up to " + std::to_string(limit.count()) + " s)";
    if (not_whole) {
      wait.said_members = true;
      say("waiting for the other members of btrfs root " + *not_whole + ": " +
          btrfs.missing(*not_whole).value_or("the kernel does not have all its members") + until);
    } else {
      say("waiting for root device " + boot.root->text + until);
    }
  };
  Clock::time_point last_change;
  auto found = step_until(setup, root_found, limit, boot.root_wait_forever, waiting, &last_change);
  if (found && !*found) {
    auto more = setup.start_degraded();
    if (!more) return fail(std::move(more.error()));
    if (*more) found = step_until(setup, root_found, limit, false, waiting, &last_change);
    if (found && !*found && not_whole) wait.quiet_since = last_change;
    if (found && !*found && !not_whole) {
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

Result<void> prepare_usr_storage(const std::string& cmdline, const RootSpec& usr, const BootOptions& boot,
                                 ModuleLoader& loader, CommandRunner& runner) {
  const auto layers = image_storage_layers();
  if (layers.empty()) return {};
  // Often set up with the root's: a VG of both, an array or mapping that the crypttab names.
  if (RootSearch(usr, true, kBlockDevices).look(true)) return {};
  StorageOptions options = parse_storage_options(cmdline);
  options.resume.reset();
  const auto limit = std::chrono::seconds(boot.root_wait_seconds);
  wait_for_loader(loader, "the storage layers of /usr", limit, boot.root_wait_forever);
  StorageSetup setup(layers, options, usr, runner, loader);
  std::optional<RootSearch> search;
  const auto found = [&](bool fresh) {
    if (fresh || !search) search.emplace(usr, true, kBlockDevices);
    return search->look(true).has_value();
  };
  bool said_waiting = false;
  const auto waiting = [&](Clock::duration quiet) {
    if (said_waiting || quiet < kQuietWait) return;
    said_waiting = true;
    say("waiting for /usr device " + usr.text +
        (boot.root_wait_forever ? " (rootwait: no time limit)" : " (up to " + std::to_string(limit.count()) + " s)"));
  };
  auto there = step_until(setup, found, limit, boot.root_wait_forever, waiting);
  if (there && !*there) {
    auto more = setup.start_degraded();
    if (!more) return fail(std::move(more.error()));
    if (*more) there = step_until(setup, found, limit, false, waiting);
  }
  if (!there) return fail(std::move(there.error()));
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
        note("renamed /dev/mapper/" + rename.from + " to " + rename.to + " as the root's /etc/crypttab names it");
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
