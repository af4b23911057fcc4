#pragma once
// The module requests of one build: the default list, the modules detected for the host's root
// device, those of the storage layers (and the host's keyboards, for a passphrase), then the
// modules named on the command line; each normalised name once, at its first place.

#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/build_config.h"
#include "detect/host_detection.h"
#include "modules/module_graph.h"

namespace tovrel {

// Never fails: problems become "warning: " lines (and the detection notes) on `diagnostics`.
// Detects the host itself (detect_host).
std::vector<std::string> build_requested_modules(const BuildConfig& config, const ModuleGraph& graph,
                                                 std::ostream& diagnostics);

// The same with what detection found already, whose notes and warnings go to `diagnostics` in
// their place among the others. With `always`, also the names of the modules that the image
// loads whatever the machine's devices: those detected for the host (its root, storage layers
// and keyboards) and those named with -m, normalised, each once, in request order.
std::vector<std::string> build_requested_modules(const BuildConfig& config, const HostDetection& detection,
                                                 const ModuleGraph& graph, std::ostream& diagnostics,
                                                 std::vector<std::string>* always = nullptr);

// Resolves an optional (default or detected) module now: appends its module path, or nothing when it
// is built in, or warns and appends nothing. `origin` is "default", "auto" or "storage".
void push_optional_module_request(const ModuleGraph& graph, std::vector<std::string>& requests,
                                  std::unordered_set<std::string>& seen, std::string_view name,
                                  std::string_view origin, std::ostream& diagnostics);

}  // namespace tovrel
