/*
 * Reads the device stack beneath the host's root once and hands that one result to both the root's
 * module list and the storage plan.
 */
#include "detect/host_detection.h"

#include <sstream>

#include "detect/network_modules.h"

namespace tovrel {

HostDetection detect_host(const BuildConfig& config) {
  HostDetection detection;
  std::ostringstream notes;
  if (config.cli.no_auto_root_modules) {
    detection.storage = plan_storage(config, &notes);
  } else {
    const auto root = read_root_stack(config.host);
    if (!root) {
      // The error is stored, not returned, so the storage plan below is still made.
      detection.root_modules = fail(root.error());
    } else if (!*root) {
      detection.root_modules = std::vector<std::string>{};
    } else {
      detection.root_modules = root_storage_modules(config.host, **root);
    }
    detection.storage = plan_storage(config, root, &notes);
  }
  detection.storage_notes = std::move(notes).str();
  if (config.network && !config.cli.no_auto_root_modules) detection.network_modules = detect_network_modules(config.host);
  return detection;
}

}  // namespace tovrel
