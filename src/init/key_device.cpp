#include "init/key_device.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "init/console.h"
#include "init/read_file.h"
#include "init/root_device.h"

namespace tovrel::init {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long a key device may take to appear once a LUKS device waits for it: a USB stick's
// few seconds, with room for a slow machine.
constexpr auto kKeyDeviceWait = std::chrono::seconds(10);
// Where a key device is mounted, read-only, while its key is read.
constexpr const char* kKeyDeviceMount = "/run/tovrel-key";

// Whether /proc/filesystems lists `type`: "nodev\t<type>" or "\t<type>", a line each.
bool kernel_knows(const std::string& type) {
  const std::string text = "\n" + read_file("/proc/filesystems").value_or("");
  return text.find("\t" + type + "\n") != std::string::npos;
}

}  // namespace

MountedKeyDevices::~MountedKeyDevices() { release(); }

std::optional<std::string> MountedKeyDevices::mount(const RootSpec& spec, const std::string& what) {
  release();
  made_ = true;
  const auto deadline = std::chrono::steady_clock::now() + kKeyDeviceWait;
  std::optional<std::string> path;
  while (!(path = find_device(spec)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!path) {
    say("key device " + spec.text + " for " + what + " did not appear within " +
        std::to_string(kKeyDeviceWait.count()) + " s (" + present_block_devices() + ")");
    release();
    return std::nullopt;
  }
  const auto found = SystemBlockDevices().probe(*path);
  const std::string type = found ? found->type : "";
  if (!type.empty() && !kernel_knows(type)) {
    loader_.prefer_fs_types({type});
    while (!kernel_knows(type) && !loader_.idle() && std::chrono::steady_clock::now() < deadline) {
      loader_.wait(std::chrono::milliseconds(10));
    }
  }
  ::mkdir(kKeyDeviceMount, 0700);
  if (::mount(path->c_str(), kKeyDeviceMount, type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    say("failed to mount key device " + *path + " (" + (type.empty() ? "no file system found" : type) + ") for " +
        what + ": " + Error::os(errno).message());
    release();
    return std::nullopt;
  }
  mounted_ = true;
  return kKeyDeviceMount;
}

void MountedKeyDevices::release() {
  if (!made_) return;
  if (mounted_ && ::umount2(kKeyDeviceMount, 0) != 0) ::umount2(kKeyDeviceMount, MNT_DETACH);
  ::rmdir(kKeyDeviceMount);
  made_ = mounted_ = false;
}

}  // namespace tovrel::init
