#pragma once
// What host detection says for one build, found once: the modules of the host's root and the
// storage plan, both from one reading of the mount table.

#include <optional>
#include <string>
#include <vector>

#include "cli/build_config.h"
#include "detect/storage_layers.h"
#include "formats/error.h"

namespace tovrel {

struct HostDetection {
  // The root's modules (detect_root_storage_modules); nothing with detection off.
  std::optional<Result<std::vector<std::string>>> root_modules;
  StoragePlan storage;        // plan_storage's, of the same reading of the mount table
  std::string storage_notes;  // the lines plan_storage wrote ("auto-detected storage layers: ..." and warnings)
  // With `network = yes`, the host's NIC drivers (detect_network_modules); nothing with
  // detection off, where the generic ones go in.
  std::optional<std::vector<std::string>> network_modules;
};

// Reads /proc/self/mountinfo and walks the devices beneath the root once (not at all with
// --no-auto-root-modules), and finds both.
// Prints nothing: build_requested_modules reports what it found.
HostDetection detect_host(const BuildConfig& config);

}  // namespace tovrel
