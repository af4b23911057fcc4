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
#include "support/error.h"

namespace tovrel::init {

class ModuleLoader;

inline constexpr const char* kStorageLayersPath = "/etc/initramfs/storage";

// The layers the image was made for ("luks", "lvm", "md"); empty when it names none.
std::vector<std::string> image_storage_layers();

// Repeats the layers' steps until `ready()` holds, or until nothing has changed for `limit`
// (never, when `forever`); an md array still missing members then starts degraded. Fails when
// a layer fails for good: a passphrase wrong three times, an array that cannot start.
Result<void> set_up_storage(const std::vector<std::string>& layers, const StorageOptions& options,
                            std::chrono::seconds limit, bool forever, const std::function<bool()>& ready);

// The node of the device `spec` names, when it is there.
std::optional<std::string> find_device(const RootSpec& spec);

// Writes the resume device's "major:minor" to /sys/power/resume: the kernel then resumes from
// it, and does not return, when it holds an image. Says why when it cannot.
void hand_over_resume_device(const RootSpec& spec);

// What the init runs before it looks for the root: once the modules are in, the image's layers
// set up until the root (and the resume device, with resume=) is there, then the resume device
// handed over. Does nothing for an image without layers and a command line without resume=.
// A later try, after the rescue shell, repeats no warning and hands no resume device over: the
// first try did, and file systems may have been mounted since.
Result<void> prepare_storage(const std::string& cmdline, const BootOptions& boot, ModuleLoader& loader,
                             bool first_try);

// What the real root needs of the layers before the switch, once it is mounted on `new_root`:
// each open LUKS mapping renamed to the name the root's /etc/crypttab gives its device (unless
// rd.luks.name= named it), /dev/mapper and /dev/<vg> as udev would leave them, and a udev
// database record in /run for every device-mapper device and running md array, so that the
// root's udev and systemd take them as set up. Problems are said, never fatal.
void hand_over_storage(const std::string& new_root, const std::string& cmdline);

}  // namespace tovrel::init
