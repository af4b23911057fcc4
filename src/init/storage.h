#pragma once
// Setting up the storage layers beneath the root at boot: md arrays assembled, LVM volume groups
// activated and LUKS devices unlocked, over and over while each step may bring the next layer;
// then the resume device handed to the kernel. The layers are those etc/initramfs/storage names.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "formats/error.h"
#include "formats/image_layout.h"
#include "init/boot_options.h"
#include "init/command_runner.h"
#include "init/resume.h"
#include "init/root_device.h"
#include "init/root_wait.h"
#include "init/storage_options.h"

namespace tovrel::init {

class ModuleLoader;

// The layers the image was made for ("luks", "lvm", "md"); empty when it names none.
std::vector<std::string> image_storage_layers();

// What the init runs before it looks for the root: once the modules are in (or the loader has
// loaded nothing for the root's wait), the image's layers set up until the root is there, with
// the root's wait, its notice and its limit; an md array still missing members then starts
// degraded. With resume=, while `resume` is pending, the resume device then gets a short wait
// of its own. Does nothing for an image without layers and a command line without resume=. A
// later try, after the rescue shell, repeats no warning. Once nothing has changed for 5 s (or
// the root's wait, when shorter), it says which lines of the image's crypttab name no LUKS
// device that is there. A btrfs root counts as there once the kernel has all its members; when
// the wait ends without them, the root's mount decides. Fails when the root does not come, or a
// layer fails for good: a passphrase wrong as many times as its crypttab line's tries= allows,
// an array that cannot start.
// The layers' programs run through `runner`.
// The btrfs members and the wait of a root missing some are kept in `wait`, which the root's mount
// goes on with.
Result<void> prepare_storage(const std::string& cmdline, const BootOptions& boot, ModuleLoader& loader,
                             bool first_try, const ResumeDevice& resume, CommandRunner& runner, RootWait& wait);

// The same for the real root's /usr, once the root is mounted: the image's layers set up until
// the device `usr` names is there, with the root's wait (an md array still missing members then
// starts degraded), and without the resume device. Does nothing for an image without layers.
// Returns once the device is there, or the wait is over without it (the caller says so); fails
// as prepare_storage does when a layer fails for good.
Result<void> prepare_usr_storage(const std::string& cmdline, const RootSpec& usr, const BootOptions& boot,
                                 ModuleLoader& loader, CommandRunner& runner);

// What the real root needs of the layers before the switch, once it is mounted on `new_root`:
// each open LUKS mapping renamed to the name the root's /etc/crypttab gives its device (unless
// rd.luks.name= named it), /dev/mapper and /dev/<vg> as udev would leave them, and a udev
// database record in /run for every device-mapper device and running md array, so that the
// root's udev and systemd take them as set up. Problems are said, never fatal.
void hand_over_storage(const std::string& new_root, const std::string& cmdline);

}  // namespace tovrel::init
