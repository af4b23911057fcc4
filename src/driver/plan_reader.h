#pragma once
// Reads the host plan of one run, once, before the first stage: what the host says of its root and
// the storage beneath it, and the settings and files the stages take from it whole.

#include "cli/build_config.h"
#include "stages/host_plan.h"

namespace tovrel {

// Reads the mount table, sysfs, the LUKS2 headers, /etc/crypttab, the LVM and mdadm configuration,
// the console keymap's settings, initramfs-tools' RESUME=, /etc/ld.so.conf and the userland's archive, each once and only as far as the
// configuration needs them. Never fails and prints nothing: failures are kept in the plan, and its
// notes are said by the stages in their place. The programs, modules and key files that go into
// the image are read by the stages as they add them.
HostPlan read_host_plan(const BuildConfig& config);

}  // namespace tovrel
