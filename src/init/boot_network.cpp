#include "init/boot_network.h"

#include "formats/image_layout.h"
#include "init/loader_wait.h"
#include "init/read_file.h"

namespace tovrel::init {

BootNetwork::BootNetwork() : network_(kernel_, console_, "/etc/resolv.conf") {}

void BootNetwork::start(ModuleLoader& loader) {
  NetworkOptions options = parse_network_options(read_file("/proc/cmdline").value_or(""));
  for (const auto& warning : options.warnings) say("warning: " + warning);
  if (!options.given) {
    // An image made with the network asks for it without ip=, as its own default.
    const auto fallback = read_first_line(kNetworkPath);
    if (!fallback || fallback->empty()) return;
    options = parse_network_options("ip=" + *fallback);
    for (const auto& warning : options.warnings) say("warning: " + std::string(kNetworkPath) + ": " + warning);
  }
  if (options.interfaces.empty()) return;
  LoaderNews news(loader);
  network_.bring_up(options, [&](std::chrono::milliseconds pause) {
    news.update();
    // A driver that probes its device in the background gets a moment after the loader's end.
    if (news.loader_done() ? news.quiet() >= kQuietWait : news.quiet() >= news.quiet_limit(kInterfaceWait)) {
      return false;
    }
    loader.wait(pause);
    return true;
  });
}

}  // namespace tovrel::init
