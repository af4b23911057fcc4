#pragma once
// The real root's /etc/fstab line for /usr, as the init mounts it before the switch: a merged-/usr
// root's /sbin/init and the real system's first programs live there. Parsing only; usr_mount.cpp
// does the work.

#include <optional>
#include <string>
#include <string_view>

#include "init/boot_options.h"

namespace tovrel::init {

// How /usr is mounted, from its fstab line "<device> <mount point> <type> <options> ...". The
// read-only flag is not here: /usr is mounted read-only or read-write as the root is (ro or rw on
// the kernel command line), and the real system remounts both as its fstab says once it runs.
struct UsrMount {
  RootSpec device;
  std::string fs_type;      // empty for "auto" (or no field): the type libblkid finds
  unsigned long flags = 0;  // mount(2) flags of the options: nosuid, nodev, noexec, noatime...
  std::string data;         // the options the file system itself takes, comma-separated
  std::string line;         // "line 7 (UUID=... /usr ext4 defaults 0 2)", for messages
  std::string refused;      // why the init does not mount it (a bind mount...), or empty
};

// The first line of `fstab` whose mount point is /usr (the fields' "\040"-style escapes
// undone, trailing slashes ignored). Its device is read as a crypttab's device field is: UUID=,
// PARTUUID=, LABEL=, PARTLABEL=, their /dev/disk/by-* links, or a device path. Options for
// mount(8), systemd or the real root alone (defaults, noauto, nofail, user, x-*, ro, rw...) are
// dropped. Nothing when no line mounts /usr.
std::optional<UsrMount> find_usr_mount(std::string_view fstab);

// The device that an fstab or crypttab device field names: one place for every reader of such a
// field in the init that has none of its own.
std::optional<RootSpec> parse_device_field(std::string_view field);

}  // namespace tovrel::init
