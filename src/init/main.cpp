// tovrel-init: the /init of a tovrel image. It mounts the kernel's file systems, starts loading
// the image's modules in a process of their own, mounts the root file system that the kernel
// command line names as soon as its modules are in, and hands over to its init while the rest
// load. On any failure it says what failed and why, then starts the image's /bin/sh as a rescue
// shell and tries the boot again when the shell exits. When the owner turned the shell off, or
// there is none, it reboots, powers off or stays up, as the command line says: process 1 must
// never exit.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "formats/image_layout.h"
#include "init/boot_network.h"
#include "init/boot_options.h"
#include "init/btrfs_members.h"
#include "init/console.h"
#include "init/console_keymap.h"
#include "init/device_links.h"
#include "init/failure_policy.h"
#include "init/loader_wait.h"
#include "formats/modinfo.h"
#include "init/module_loader.h"
#include "init/modules_load.h"
#include "init/read_file.h"
#include "init/remote_unlock.h"
#include "init/resume_source.h"
#include "init/root_device.h"
#include "init/root_wait.h"
#include "init/stay_up.h"
#include "init/storage.h"
#include "init/switch_root.h"
#include "init/unlock_program.h"
#include "init/usr_mount.h"
#include "formats/text.h"

namespace tovrel::init {
namespace {

struct EarlyMount {
  const char* target;
  const char* type;
  unsigned long flags;
  const char* data;
};

constexpr EarlyMount kEarlyMounts[] = {
    {"/dev", "devtmpfs", MS_NOSUID, "mode=0755"},
    {"/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
    {"/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
    {"/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"},
};

std::string os_error(int errnum) { return Error::os(errnum).message(); }

// Mounts /dev first so that failures of the others reach the console.
void mount_early_filesystems() {
  std::vector<std::string> failures;
  for (const auto& m : kEarlyMounts) {
    ::mkdir(m.target, 0755);
    if (::mount(m.type, m.target, m.type, m.flags, m.data) != 0 && errno != EBUSY) {
      failures.push_back(std::string("failed to mount ") + m.type + " on " + m.target + ": " + os_error(errno));
      // Without devtmpfs the console needs a node of its own.
      if (m.target == std::string_view("/dev")) ::mknod("/dev/console", S_IFCHR | 0600, makedev(5, 1));
    }
    if (m.target == std::string_view("/dev")) attach_console();
  }
  for (const auto& failure : failures) say(failure);
}

std::string backend_name() { return read_first_line(kBackendPath).value_or(""); }

void report_image() {
  utsname uts{};
  ::uname(&uts);
  const std::string running = uts.release;
  const auto built_for = read_first_line(kKernelVersionPath);
  const std::string backend = backend_name();
  const bool has_shell = ::access("/bin/sh", X_OK) == 0;
  const std::string userland = backend.empty() ? std::string("unknown (no ") + kBackendPath + ")" : backend;
  note("kernel " + running + ", userland " + userland + (has_shell ? " with /bin/sh" : " without a shell"));
  if (!built_for) {
    say(std::string("warning: no ") + kKernelVersionPath + ": cannot tell which kernel this image was made for");
  } else if (*built_for != running) {
    say("warning: this image was made for kernel " + *built_for + " but kernel " + running +
        " is running: its modules will not load");
  }
}

// The file system types the kernel knows for block devices, from /proc/filesystems.
std::vector<std::string> block_fs_types() {
  std::vector<std::string> types;
  const auto text = read_file("/proc/filesystems").value_or("");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("nodev")) continue;
    const size_t name = line.find_first_not_of(" \t");
    if (name != std::string::npos) types.push_back(line.substr(name));
  }
  return types;
}

// The file system types to try, in order: rootfstype=, else what libblkid found, else every
// type the kernel knows for block devices. `guessing` tells the last case.
std::vector<std::string> fs_types_to_try(const BootOptions& options, const RootDevice& device, bool* guessing) {
  if (guessing) *guessing = false;
  if (!options.fs_types.empty()) return options.fs_types;
  if (!device.fs_type.empty()) return {device.fs_type};
  if (guessing) *guessing = true;
  return block_fs_types();
}

// Why mount(2) said ENODEV for `type`: the kernel does not know the type, because its module
// failed to load or is not in the image.
std::string missing_type_note(const std::string& type, const ModuleLoader& loader) {
  if (const auto error = loader.failure_of(module_name_of_path(type))) {
    return " (the " + type + " module failed to load: " + os_error(*error) + ")";
  }
  return " (is the " + type + " module in the image?)";
}

Result<std::string> mount_root(const RootDevice& device, const BootOptions& options, const ModuleLoader& loader) {
  ::mkdir(kNewRoot, 0755);
  bool guessing = false;
  const auto types = fs_types_to_try(options, device, &guessing);
  const std::string what = "failed to mount root device " + device.path + " on " + kNewRoot;
  if (types.empty()) return fail(what + ": no file system found on it and none named by rootfstype=");
  // Trying every type makes the kernel complain of each wrong one unless told to be quiet.
  const unsigned long flags = (options.read_only ? MS_RDONLY : 0) | (guessing ? MS_SILENT : 0);
  const char* data = options.root_flags.empty() ? nullptr : options.root_flags.c_str();
  std::string tried;
  for (const auto& type : types) {
    if (::mount(device.path.c_str(), kNewRoot, type.c_str(), flags, data) == 0) return type;
    const int saved = errno;
    tried += tried.empty() ? "" : "; ";
    tried += "as " + type + ": " + os_error(saved);
    if (saved == ENODEV) tried += missing_type_note(type, loader);
  }
  return fail(Error(tried).context(what));
}

using Clock = std::chrono::steady_clock;

// Devices appear within milliseconds of their driver's probe: poll often, and cheaply.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

bool kernel_knows_any(const std::vector<std::string>& types) {
  const auto kernel_types = block_fs_types();
  return std::any_of(types.begin(), types.end(), [&](const std::string& type) {
    return std::find(kernel_types.begin(), kernel_types.end(), type) != kernel_types.end();
  });
}

// Waits for the root device and mounts it, as soon as the modules it needs are loaded: the
// device is there, opens, and the kernel knows its file system type. A mount that fails while
// modules are still loading is tried again after each module; once the loader has ended, it is
// tried one last time. The wait has no limit while the loader makes progress, since any module
// may bring the device: root-wait counts from its last module, or from its end.
// A btrfs root is mounted once the kernel has all its members, each registered as it appears;
// when the wait ends without them, it is mounted degraded if rootflags= asks, and otherwise the
// boot fails naming the members missing.
// Returns the device with the type it was mounted as.
// The storage setup's btrfs members and wait go on in `wait`: a root it waited for runs out of
// time at the end of that wait, not of one more.
Result<RootDevice> mount_root_when_ready(const BootOptions& options, ModuleLoader& loader, RootWait& wait) {
  const RootSpec& spec = *options.root;
  const auto limit = std::chrono::seconds(options.root_wait_seconds);
  loader.prefer_fs_types(options.fs_types);
  const SystemBlockDevices& devices = wait.devices;
  RootSearch search(spec, !options.fs_types.empty(), devices);
  BtrfsMembers& btrfs = wait.btrfs;
  bool& said_members = wait.said_members;
  std::optional<RootDevice> device;
  std::optional<unsigned> tried_at;  // the loader's progress at the last failed mount
  bool tried_after_loader = false;
  LoaderNews news(loader);
  SlowModuleNotice slow;
  bool said_waiting = false;
  for (;;) {
    news.update(wait.quiet_since);
    bool loader_done = news.loader_done();
    for (const auto& problem : btrfs.register_new()) say("warning: " + problem);
    if (!device && (device = search.look(loader_done))) {
      // The real system shows the root's source as udev names it: /dev/mapper/<name>, not /dev/dm-0.
      device->path = root_source("", device->path);
      // A type that libblkid cannot tell and rootfstype= does not name: every type is tried.
      loader.prefer_fs_types({device->fs_type.empty() && options.fs_types.empty() ? "*" : device->fs_type});
      // The loader has the type's modules to load now, unless it has them already.
      news.update(wait.quiet_since);
      loader_done = news.loader_done();
      // The members of one btrfs share its UUID and label.
      if (device->fs_type == "btrfs") {
        std::erase_if(device->also_named, [&](const std::string& other) {
          const auto found = devices.probe(other);
          return found && found->type == "btrfs";
        });
      }
      if (!device->also_named.empty()) {
        say("warning: root=" + spec.text + " names more than one device: taking " + device->path + ", not " +
            join(device->also_named, ", "));
      }
    }
    // Before the btrfs members are registered: a btrfs module that loads in between would have
    // the root look whole before the kernel was told of its members.
    const bool kernel_knows = device && kernel_knows_any(fs_types_to_try(options, *device, nullptr));
    if (device && device->fs_type == "btrfs") {
      for (const auto& problem : btrfs.register_new()) say("warning: " + problem);
    }
    const bool whole = !device || device->fs_type != "btrfs" || btrfs.whole(device->path);
    if (device && whole) {
      // Before the loader's end, only when the kernel knows a type to try it as.
      const bool due = loader_done ? !tried_after_loader : tried_at != loader.progress() && kernel_knows;
      if (due) {
        auto type = mount_root(*device, options, loader);
        if (type) return RootDevice{device->path, *type};
        if (loader_done) return std::unexpected(std::move(type.error()));
        tried_at = loader.progress();
      }
    }
    const auto quiet = news.quiet();
    // A running loader is given at least kSlowModule a module, whatever rootdelay= says.
    const auto quiet_limit = news.quiet_limit(limit);
    if (!options.root_wait_forever && quiet >= quiet_limit) {
      // The loader is stuck on a module: the root gets one more try with what is loaded.
      if (device) {
        if (!whole) {
          const std::string missing = btrfs.missing(device->path).value_or("the kernel does not have all its members");
          if (!asks_degraded(options.root_flags)) {
            return fail("btrfs root " + device->path + " (root=" + spec.text + ") is not whole after " +
                        std::to_string(whole_seconds(quiet_limit)) + " s: " + missing +
                        "; not mounting it degraded unless rootflags=degraded asks");
          }
          say("warning: mounting btrfs root " + device->path + " degraded, as rootflags=degraded asks: " + missing);
        }
        auto type = mount_root(*device, options, loader);
        if (type) return RootDevice{device->path, *type};
        return std::unexpected(Error(type.error().chain() + loader_state(loader)));
      }
      return fail("gave up waiting for root device " + spec.text + " after " + std::to_string(whole_seconds(quiet_limit)) +
                  " s (" + present_block_devices() + loader_state(loader) + ")");
    }
    if (device && !whole && loader_done && !said_members && quiet >= kQuietWait) {
      said_members = true;
      say("waiting for the other members of btrfs root " + device->path + ": " +
          btrfs.missing(device->path).value_or("the kernel does not have all its members") +
          (options.root_wait_forever ? " (rootwait: no time limit)" : " (up to " + std::to_string(limit.count()) + " s)"));
    }
    if (!device && loader_done && !said_waiting && quiet >= kQuietWait) {
      said_waiting = true;
      say("waiting for root device " + spec.text +
          (options.root_wait_forever ? " (rootwait: no time limit)"
                                     : " (up to " + std::to_string(limit.count()) + " s)"));
    }
    slow.check(loader);
    loader.wait(kPollInterval);
  }
}

constexpr const char* kShell = "/bin/sh";
// The shell's PATH: the kernel starts process 1 without one.
constexpr const char* kShellPath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool has_shell() { return ::access(kShell, X_OK) == 0; }

// The failure policy of this boot: the image's configuration, then the command line.
const FailurePolicy& failure_policy() {
  static const FailurePolicy policy = [] {
    errno = 0;
    const auto line = read_first_line(kRescueShellPath);
    const int read_errno = line ? 0 : errno;
    const bool image_allows = image_allows_shell(line, read_errno);
    if (!image_allows && line != "no") {
      say(std::string("warning: ") + kRescueShellPath +
          (line ? " says '" + escaped(*line) + "', not yes or no" : " cannot be read: " + os_error(read_errno)) +
          ": the rescue shell stays off");
    }
    FailurePolicy p = parse_failure_policy(read_file("/proc/cmdline").value_or(""), image_allows);
    for (const auto& warning : p.warnings) say("warning: " + warning);
    return p;
  }();
  return policy;
}

// Why no rescue shell can start, if none can.
std::optional<std::string> no_shell_reason() {
  const FailurePolicy& policy = failure_policy();
  if (!policy.shell) return "the rescue shell is turned off (" + policy.shell_off_reason + ")";
  if (!has_shell()) {
    const std::string backend = backend_name();
    const std::string userland = backend.empty() ? "its userland" : "the " + backend + " userland";
    return std::string("no ") + kShell + " in this image (" + userland + " has none)";
  }
  if (!console_usable()) return std::string("no console to run ") + kShell + " on";
  return std::nullopt;
}

// Runs /bin/sh on the console until it exits. Process 1 reaps every orphan meanwhile. The
// policy is checked here too, so that no path of the init starts a shell the owner turned off.
void run_shell() {
  if (const auto reason = no_shell_reason()) {
    say("not starting " + std::string(kShell) + ": " + *reason);
    return;
  }
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::setsid();
    ::ioctl(STDIN_FILENO, TIOCSCTTY, 1);
    ::setenv("PATH", kShellPath, 1);
    ::execl(kShell, "sh", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (shell < 0) {
    say(std::string("failed to start ") + kShell + ": " + os_error(errno));
    ::sleep(1);
    return;
  }
  for (pid_t done = 0; done != shell;) {
    done = ::waitpid(-1, nullptr, 0);
    if (done < 0 && errno != EINTR) break;
  }
}

// Whether a file system is mounted on `dir`: the rescue shell's user mounted the root there, or
// an earlier try did and failed after.
bool mounted_on(const std::string& dir) {
  struct stat st, parent;
  return ::stat(dir.c_str(), &st) == 0 && ::stat((dir + "/..").c_str(), &parent) == 0 && st.st_dev != parent.st_dev;
}

// How a try to boot failed. Once the early mounts have moved into the new root, or the
// initramfs is being freed, there is nothing left to try again.
struct BootFailure {
  Error error;
  bool can_retry = true;
};

// Only returns on failure. A try after the first uses whatever is mounted on the new root (the
// shell's user may have mounted it by hand), and otherwise waits for the root and mounts it again.
BootFailure boot_real_root(char** argv, ModuleLoader& loader, BootNetwork& network, bool first_try,
                           ResumeDevice& resume) {
  // The image's resume device, or systemd's HibernateLocation, when the kernel's names none.
  const auto cmdline = with_resume_device(read_file("/proc/cmdline"), loader);
  if (!cmdline) return {Error::os(errno).context("failed to read /proc/cmdline")};
  BootOptions options = parse_boot_options(*cmdline);
  RootWait wait;  // one wait for the root, across the storage setup and the mount
  if (first_try) {
    for (const auto& warning : options.warnings) say("warning: " + warning);
  }
  if (!mounted_on(kNewRoot)) {
    if (!options.root) return {Error("no root= on the kernel command line: nothing to mount")};
    ImageCommandRunner runner;
    auto storage = prepare_storage(*cmdline, options, loader, first_try, resume, runner, wait);
    // Before anything from the disks is mounted, by the init or in an rd.break shell.
    resume.offer(*cmdline, storage.has_value());
    if (!storage) return {std::move(storage.error())};
    if (options.rd_break && first_try) {
      if (const auto reason = no_shell_reason()) {
        say("warning: rd.break refused: " + *reason + "; going on with the boot");
      } else {
        say(std::string("rd.break: starting ") + kShell + " before the root is mounted; exit it to go on with the boot");
        run_shell();
      }
    }
  }
  if (mounted_on(kNewRoot)) {
    resume.offer(*cmdline, true);
    say(std::string("using the file system mounted on ") + kNewRoot);
  } else {
    auto root = mount_root_when_ready(options, loader, wait);
    if (!root) return {std::move(root.error())};
    resume.disks_mounted(root->path + " on " + kNewRoot);
    note("mounted " + root->path + " (" + root->fs_type + (options.read_only ? ", read-only" : ", read-write") +
        ") on " + kNewRoot);
  }
  {
    ImageCommandRunner runner;
    if (auto r = mount_usr(kNewRoot, *cmdline, options, loader, runner); !r) return {std::move(r.error())};
  }
  // Nothing more loads from the image: the real system's udev loads the rest from its own modules.
  loader.stop();
  if (auto r = check_new_init(kNewRoot, options.init); !r) return {std::move(r.error())};
  hand_over_storage(kNewRoot, *cmdline);
  // Nothing of the SSH server goes over to the real system.
  stop_remote_unlock();
  // The loader reads sysfs and /dev until it ends: before they move.
  stop_loader(loader);
  // The real system's network setup finds the interfaces as at a cold boot.
  network.stop();
  if (auto r = move_early_mounts(kNewRoot); !r) return {std::move(r.error()), false};
  note("switching to " + options.init);
  loader.hand_over();
  // The real init gets the arguments the kernel gave this one.
  std::vector<char*> args{options.init.data()};
  for (char** arg = argv + 1; *arg; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  return {switch_root(kNewRoot, options.init, args.data()), false};
}

// Ends the boot for good: reboots or powers off, with the root unmounted and every write on its
// way to the disks first, or stays up. A machine that will not go down stays up.
[[noreturn]] void end_boot(Emergency how) {
  if (how != Emergency::Halt) {
    if (mounted_on(kNewRoot)) ::umount2(kNewRoot, MNT_DETACH);
    ::sync();
    ::reboot(how == Emergency::Reboot ? RB_AUTOBOOT : RB_POWER_OFF);
    say(std::string("failed to ") + (how == Emergency::Reboot ? "reboot" : "power off") + ": " + os_error(errno) +
        ": staying up");
  }
  stay_up();
}

// A failure with no shell to follow it.
[[noreturn]] void without_shell(const std::string& reason) {
  const Emergency how = failure_policy().emergency;
  switch (how) {
    case Emergency::Halt:
      say(reason + ": staying up so the kernel does not panic; restart the machine to try again");
      break;
    case Emergency::Reboot:
      say(reason + ": rebooting (rd.emergency=" + std::string(emergency_text(how)) + ")");
      break;
    case Emergency::Poweroff:
      say(reason + ": powering off (rd.emergency=" + std::string(emergency_text(how)) + ")");
      break;
  }
  end_boot(how);
}

// Every way a boot can fail ends here: the reason on the console, then the rescue shell, then
// another try when it exits, as long as one can help. panic=N reboots instead; with no shell,
// rd.emergency= says what happens.
[[noreturn]] void boot(char** argv, ModuleLoader& loader, BootNetwork& network) {
  ResumeDevice resume;
  for (bool first_try = true;; first_try = false) {
    const BootFailure failure = boot_real_root(argv, loader, network, first_try, resume);
    say(failure.error.chain());
    if (const int seconds = failure_policy().panic_seconds; seconds > 0) {
      say("rebooting in " + std::to_string(seconds) + " s (panic=" + std::to_string(seconds) + ")");
      ::sleep(static_cast<unsigned>(seconds));
      end_boot(Emergency::Reboot);
    }
    if (const auto reason = no_shell_reason()) {
      // Nothing will try the boot again: the loader ends, and says what it loaded.
      stop_loader(loader);
      without_shell(*reason);
    }
    if (!failure.can_retry) {
      for (;;) {
        say(std::string("starting ") + kShell + "; the boot cannot be tried again from here");
        run_shell();
      }
    }
    say(std::string("starting ") + kShell + " as a rescue shell" +
        (mounted_on(kNewRoot) ? std::string(" (the root is mounted on ") + kNewRoot + ")" : "") +
        ": exit it to try the boot again");
    run_shell();
    say("trying the boot again");
  }
}

}  // namespace
}  // namespace tovrel::init

int main(int, char** argv) {
  using namespace tovrel::init;
  // A remote-unlock login runs this program under that name.
  if (argv[0] && is_unlock_program(argv[0])) return run_unlock_program();
  if (::getpid() != 1) {
    std::fputs("tovrel-init: not process 1: this is the init of a tovrel image and runs only at boot\n", stderr);
    return 1;
  }
  mount_early_filesystems();
  // Before the first line of progress, and before the module loader's process starts.
  for (const auto word : tovrel::split_white_space(read_file("/proc/cmdline").value_or(""))) {
    if (word == "quiet") set_quiet(true);
  }
  // First of all: the root waits for its modules.
  ModuleLoader loader{tovrel::kModulesLoadPath};
  report_image();
  // Before any passphrase prompt or rescue shell reads what is typed.
  load_console_keymap();
  failure_policy();
  // Before the storage is unlocked, so that a server in the image can listen on it.
  BootNetwork network;
  network.start(loader);
  start_remote_unlock(network.up());
  boot(argv, loader, network);
}
