#pragma once
// Mounting the real root's separate /usr before the switch, as its /etc/fstab names it: systemd
// and a merged-/usr root (whose /sbin/init is /usr/lib/systemd/systemd) need it there from the
// start. Its layers (LUKS, LVM, md RAID) are set up as the root's are.

#include <string>

#include "formats/error.h"
#include "init/boot_options.h"
#include "init/command_runner.h"

namespace tovrel::init {

class ModuleLoader;

// Mounts the device that `new_root`'s /etc/fstab names for /usr on <new_root>/usr, read-only or
// read-write as the root is (`boot`), with the line's other options; its storage layers are set
// up first, and the device is waited for as the root is (the root's wait, no limit while modules
// load). Does nothing when the root has no such line, or something is mounted there already (by
// a rescue shell's user, or an earlier try). Fails when the device does not come or will not
// mount, naming the fstab line; a line the init cannot mount (a bind mount) is said and skipped.
Result<void> mount_usr(const std::string& new_root, const std::string& cmdline, const BootOptions& boot,
                       ModuleLoader& loader, CommandRunner& runner);

}  // namespace tovrel::init
