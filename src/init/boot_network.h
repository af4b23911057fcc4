#pragma once
// The boot's network, in an image made with `network = yes`: what ip= on the kernel command line
// asks (or, without one, what the image asks), brought up before the storage is unlocked and
// taken down before the switch.
//
// In main.cpp: network.start() -> [a server in the image, when network.up()] -> storage and
// unlocking -> root -> [that server stopped] -> network.stop() -> the switch.

#include "init/console.h"
#include "init/module_loader.h"
#include "init/network.h"

namespace tovrel::init {

// How long the init waits for an interface that ip= names (or any, for ip=dhcp) while the
// module loader makes no progress.
inline constexpr auto kInterfaceWait = std::chrono::seconds(10);

// What the boot brings up: in an image made with the network, whose file holds `image_default`
// (the ip= value it takes without one, "dhcp"), the command line's ip=, else that default; in
// another, nothing, with a warning when the command line has ip=.
NetworkOptions boot_network_options(std::string_view cmdline, const std::optional<std::string>& image_default);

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
