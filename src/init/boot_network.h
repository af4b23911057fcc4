#pragma once
// The boot's network: what ip= on the kernel command line asks (or, without one, what the
// image asks), brought up before the storage is unlocked and taken down before the switch.

#include "init/console.h"
#include "init/module_loader.h"
#include "init/network.h"

namespace tovrel::init {

// How long the init waits for an interface that ip= names (or any, for ip=dhcp) while the
// module loader makes no progress.
inline constexpr auto kInterfaceWait = std::chrono::seconds(10);

class BootNetwork {
 public:
  BootNetwork();
  // Reads the command line and brings up what it asks; the interfaces' drivers are among the
  // modules `loader` loads. Says what it skipped.
  void start(ModuleLoader& loader);
  // Whether an interface has an address, for a server that listens on the network.
  bool up() const { return network_.up(); }
  // Addresses flushed and links down; once, before the switch.
  void stop() { network_.take_down(); }

 private:
  SystemNetworkKernel kernel_;
  SystemConsole console_;
  Network network_;
};

}  // namespace tovrel::init
