#pragma once
// Reads the host plan of one run: the only place where what the stages need of the host is read.

#include "cli/build_config.h"
#include "stages/host_plan.h"

namespace tovrel {

// Reads the mount table, sysfs, the LUKS2 headers, /etc/crypttab, the LVM and mdadm configuration,
// the console keymap's settings
// and the userland's archive, each
// once and only as far as the configuration needs them. Never fails and prints nothing: failures
// are kept in the plan, and its notes are said by the stages in their place.
HostPlan read_host_plan(const BuildConfig& config);

}  // namespace tovrel
