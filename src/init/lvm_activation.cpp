/*
 * Makes lvm's run-time directories, parent before child, then runs the activation commands in
 * order; one that cannot be run brings a warning and the later ones still run.
 */
#include "init/lvm_activation.h"

#include <sys/stat.h>

namespace tovrel::init {

void activate_lvm(CommandRunner& runner, BootConsole& console, const LvmActivation& activation, const std::string& root) {
  ::mkdir((root + "/run/lvm").c_str(), 0700);
  ::mkdir((root + "/run/lock").c_str(), 0755);
  ::mkdir((root + "/run/lock/lvm").c_str(), 0700);
  for (const auto& args : lvm_activation_commands(activation)) {
    if (auto status = runner.run("lvm", args); !status) console.say("warning: " + status.error().chain());
  }
}

}  // namespace tovrel::init
