/*
 * Settles which interfaces the boot configures and brings them up while their drivers may still be
 * loading. start() merges the kernel command line with the image's default and prints the warnings
 * before anything else. With no interface left it stops there; otherwise the network gets the list
 * and a callback that follows the module loader and decides when to give up.
 */
#include "init/boot_network.h"

#include "formats/image_layout.h"
#include "init/loader_wait.h"
#include "init/read_file.h"

namespace tovrel::init {

BootNetwork::BootNetwork() : network_(kernel_, console_, "/etc/resolv.conf") {}

NetworkOptions boot_network_options(std::string_view cmdline, const std::optional<std::string>& image_default) {
  NetworkOptions options = parse_network_options(cmdline);
  if (!image_default) {
    NetworkOptions none;
    if (options.given || !options.warnings.empty()) {
      none.warnings.push_back("ignoring ip=: this image was made without the network (network = yes in tovrel.conf)");
    }
    return none;
  }
  if (options.given) return options;
  // The default goes through the same parser as the command line, so a file holding "dhcp" is read
  // as "ip=dhcp".
  NetworkOptions fallback = parse_network_options("ip=" + *image_default);
  for (auto& warning : fallback.warnings) warning = std::string(kNetworkPath) + ": " + warning;
  for (auto& config : fallback.interfaces) config.text = "the image's " + config.text + " (no ip= given)";
  options.interfaces = std::move(fallback.interfaces);
  options.warnings.insert(options.warnings.end(), fallback.warnings.begin(), fallback.warnings.end());
  return options;
}

void BootNetwork::start(ModuleLoader& loader) {
  const NetworkOptions options =
      boot_network_options(read_file("/proc/cmdline").value_or(""), read_first_line(kNetworkPath));
  for (const auto& warning : options.warnings) say("warning: " + warning);
  if (options.interfaces.empty()) return;
  LoaderNews news(loader);
  network_.bring_up(options, [&](std::chrono::milliseconds pause) {
    // The loader's progress is taken in first, because the tests below judge by it; returning
    // false ends the wait.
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
