#pragma once
// Activating LVM's logical volumes at boot with lvm, without udev.

#include <string>

#include "init/command_runner.h"
#include "init/console.h"
#include "init/storage_options.h"

namespace tovrel::init {

// Runs the lvm commands that carry `activation` out (lvm_activation_commands), after making the
// run-time directories lvm wants below `root` ("" at boot); a failure to run one is a warning.
void activate_lvm(CommandRunner& runner, BootConsole& console, const LvmActivation& activation,
                  const std::string& root = "");

}  // namespace tovrel::init
