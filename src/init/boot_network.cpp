#include "init/boot_network.h"

#include "formats/image_layout.h"
#include "init/loader_wait.h"
#include "init/read_file.h"

namespace tovrel::init {

BootNetwork::BootNetwork() : network_(kernel_, console_, "/etc/resolv.conf") {}

void BootNetwork::start(ModuleLoader& loader) {
  NetworkOptions options = parse_network_options(read_file("/proc/cmdline").value_or(""));
  // Only an image made with the network touches it; its file holds what it does without ip=.
  const auto fallback = read_first_line(kNetworkPath);
  if (!fallback) {
    if (options.given || !options.warnings.empty()) {
      say("warning: ignoring ip=: this image was made without the network (network = yes in tovrel.conf)");
    }
    return;
  }
  for (const auto& warning : options.warnings) say("warning: " + warning);
  if (!options.given) {
    options = parse_network_options("ip=" + *fallback);
    for (const auto& warning : options.warnings) say("warning: " + std::string(kNetworkPath) + ": " + warning);
    for (auto& config : options.interfaces) config.text = "the image's " + config.text + " (no ip= given)";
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
