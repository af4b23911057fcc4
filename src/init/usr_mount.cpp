/*
 * Finds the /usr line in the new root's fstab, sets up the storage under its device, then polls
 * until the device turns up and can be mounted. The storage comes before the search, which looks
 * for the device that those layers bring up. Each turn of the loop takes the loader's news, looks
 * for the device, perhaps tries the mount, checks the time limit and waits on the loader. The
 * device found and the loader's progress at the last try carry over between turns.
 */
#include "init/usr_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "init/console.h"
#include "init/loader_wait.h"
#include "init/module_loader.h"
#include "init/read_file.h"
#include "init/root_device.h"
#include "init/storage.h"
#include "init/usr_fstab.h"

namespace tovrel::init {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A mount point's st_dev differs from that of its parent directory. A directory that stat fails on
// counts as not mounted.
bool mounted_on(const std::string& dir) {
  struct stat st, parent;
  return ::stat(dir.c_str(), &st) == 0 && ::stat((dir + "/..").c_str(), &parent) == 0 && st.st_dev != parent.st_dev;
}

Result<void> try_mount(const RootDevice& device, const UsrMount& usr, const std::string& target, bool read_only) {
  // The line's own type wins; the type found on the device serves only when the line names none.
  const std::string type = usr.fs_type.empty() ? device.fs_type : usr.fs_type;
  const std::string what = "failed to mount /usr device " + device.path + " on " + target + " (/etc/fstab " + usr.line + ")";
  if (type.empty()) return fail(what + ": no file system found on it and none named by its line");
  const unsigned long flags = usr.flags | (read_only ? MS_RDONLY : 0);
  if (::mount(device.path.c_str(), target.c_str(), type.c_str(), flags, usr.data.empty() ? nullptr : usr.data.c_str()) != 0) {
    return fail_os(what + " as " + type, errno);
  }
  say("mounted " + device.path + " (" + type + (read_only ? ", read-only" : ", read-write") + ") on " + target);
  return {};
}

}  // namespace

Result<void> mount_usr(const std::string& new_root, const std::string& cmdline, const BootOptions& boot,
                       ModuleLoader& loader, CommandRunner& runner) {
  const std::string target = new_root + "/usr";
  const auto fstab = read_file(new_root + "/etc/fstab");
  if (!fstab) return {};
  const auto usr = find_usr_mount(*fstab);
  if (!usr || mounted_on(target)) return {};
  if (!usr->refused.empty()) {
    say("warning: not mounting /usr of /etc/fstab " + usr->line + ": " + usr->refused);
    return {};
  }
  // A type named by the line is known before the device is, so the loader hears of it ahead of the
  // storage setup; otherwise that waits until the device is found.
  if (!usr->fs_type.empty()) loader.prefer_fs_types({usr->fs_type});
  if (auto r = prepare_usr_storage(cmdline, usr->device, boot, loader, runner); !r) return r;

  const auto limit = std::chrono::seconds(boot.root_wait_seconds);
  const SystemBlockDevices devices;
  RootSearch search(usr->device, !usr->fs_type.empty(), devices);
  std::optional<RootDevice> device;
  std::optional<unsigned> tried_at;
  LoaderNews news(loader);
  bool said_waiting = false;
  SlowModuleNotice slow;
  for (;;) {
    news.update();
    bool loader_done = news.loader_done();
    if (!device && (device = search.look(loader_done))) {
      if (usr->fs_type.empty()) loader.prefer_fs_types({device->fs_type});
      // The loader has the type's modules to load now, unless it has them already.
      news.update();
      loader_done = news.loader_done();
    }
    // A mount that fails while modules load is tried again after each module: its file system's
    // may be still to come.
    if (device && (loader_done || tried_at != loader.progress())) {
      auto mounted = try_mount(*device, *usr, target, boot.read_only);
      // While modules still load, a failure is dropped and the loop goes on; once the loader is
      // done, the result is final either way.
      if (mounted || loader_done) return mounted;
      tried_at = loader.progress();
    }
    const auto quiet = news.quiet();
    const auto quiet_limit = news.quiet_limit(limit);
    if (!boot.root_wait_forever && quiet >= quiet_limit) {
      if (device) {
        // One last try at the limit, so that the error tells why the mount fails now, with the
        // loader's state added.
        auto mounted = try_mount(*device, *usr, target, boot.read_only);
        if (!mounted) return fail(Error(mounted.error().chain() + loader_state(loader)));
        return {};
      }
      return fail("gave up waiting for /usr device " + usr->device.text + " (/etc/fstab " + usr->line + ") after " +
                  std::to_string(whole_seconds(quiet_limit)) + " s (" + present_block_devices() + loader_state(loader) +
                  ")");
    }
    if (!device && loader_done && !said_waiting && quiet >= kQuietWait) {
      said_waiting = true;
      say("waiting for /usr device " + usr->device.text +
          (boot.root_wait_forever ? " (rootwait: no time limit)" : " (up to " + std::to_string(limit.count()) + " s)"));
    }
    slow.check(loader);
    loader.wait(kPollInterval);
  }
}

}  // namespace tovrel::init
