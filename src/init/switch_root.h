#pragma once
// Handing the machine to the real root file system: the early mounts move into it, the
// initramfs is freed and the real init replaces this process as process 1.

#include <string>

#include "formats/error.h"

namespace tovrel::init {

// Where the real root file system is mounted before the switch.
inline constexpr const char* kNewRoot = "/new_root";

// Succeeds when `init` names an executable regular file inside `new_root`, its symbolic links
// resolved within that root as they will be after the switch.
Result<void> check_new_init(const std::string& new_root, const std::string& init);

// Moves /dev, /proc, /sys and /run to the same places below `new_root`. One whose place is
// missing there is detached instead, with a message.
Result<void> move_early_mounts(const std::string& new_root);

// Deletes everything on the initramfs (it never crosses into another mount), makes `new_root`
// the root and executes `init` with `argv`. Refuses when / is not a ramfs or tmpfs. Returns
// only on failure.
Error switch_root(const std::string& new_root, const std::string& init, char** argv);

}  // namespace tovrel::init
