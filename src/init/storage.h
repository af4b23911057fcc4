#pragma once
// Setting up the storage layers beneath the root at boot: md arrays assembled, LVM volume groups
// activated and LUKS devices unlocked, over and over while each step may bring the next layer;
// then the resume device handed to the kernel. The layers are those etc/initramfs/storage names.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "init/boot_options.h"
#include "init/storage_options.h"
#include "formats/error.h"
#include "formats/image_layout.h"

namespace tovrel::init {

class ModuleLoader;

// The layers the image was made for ("luks", "lvm", "md"); empty when it names none.
std::vector<std::string> image_storage_layers();

// The node of the device `spec` names, when it is there.
std::optional<std::string> find_device(const RootSpec& spec);

// The resume device across the tries of one boot: it goes to the kernel on the first try that
// finds it, as long as nothing from the disks has been mounted, since resuming would then undo
// what was written to them meanwhile; once something has been, never.
class ResumeDevice {
 public:
  // Whether a try still has to look for the resume device.
  bool pending() const { return !settled_; }

  // Hands the device that `cmdline`'s resume= names to the kernel (/sys/power/resume) when it
  // is there and nothing from the disks is mounted: the kernel then resumes from it, and this
  // does not return, when it holds a hibernation image. Otherwise says in one line why there is
  // no resuming ("not resuming from <device>: <why>", "not resuming: <device> not found (...)"),
  // except for a device not found when
  // `say_missing` is false (a try that failed before the root: a later one may find it).
  void offer(const std::string& cmdline, bool say_missing);

  // The init mounted a file system from the disks: too late for resuming from now on.
  void disks_mounted(const std::string& what);

 private:
  void refuse(const std::string& device, const std::string& why);

  bool settled_ = false;
  std::string mounted_;  // what the init mounted, if anything
};

// What the init runs before it looks for the root: once the modules are in (or the loader has
// loaded nothing for the root's wait), the image's layers set up until the root is there, with
// the root's wait, its notice and its limit; an md array still missing members then starts
// degraded. With resume=, while `resume` is pending, the resume device then gets a short wait
// of its own. Does nothing for an image without layers and a command line without resume=. A
// later try, after the rescue shell, repeats no warning. Once nothing has changed for 5 s (or
// the root's wait, when shorter), it says which lines of the image's crypttab name no LUKS
// device that is there. Fails when the root does not come, or a layer fails for good: a
// passphrase wrong as many times as its crypttab line's tries= allows, an array that cannot start.
Result<void> prepare_storage(const std::string& cmdline, const BootOptions& boot, ModuleLoader& loader,
                             bool first_try, const ResumeDevice& resume);

// What the real root needs of the layers before the switch, once it is mounted on `new_root`:
// each open LUKS mapping renamed to the name the root's /etc/crypttab gives its device (unless
// rd.luks.name= named it), /dev/mapper and /dev/<vg> as udev would leave them, and a udev
// database record in /run for every device-mapper device and running md array, so that the
// root's udev and systemd take them as set up. Problems are said, never fatal.
void hand_over_storage(const std::string& new_root, const std::string& cmdline);

}  // namespace tovrel::init
