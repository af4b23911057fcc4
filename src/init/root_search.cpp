#include "init/root_search.h"

#include <strings.h>

namespace tovrel::init {
namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

bool names_device(const RootSpec& spec, const std::string& path, const ProbeResult& found) {
  switch (spec.kind) {
    case RootSpec::Kind::Uuid:
      return !found.uuid.empty() && same_ignoring_case(found.uuid, spec.value);
    case RootSpec::Kind::PartUuid:
      return !found.part_uuid.empty() && same_ignoring_case(found.part_uuid, spec.value);
    case RootSpec::Kind::Label:
      return !found.label.empty() && found.label == spec.value;
    case RootSpec::Kind::PartLabel:
      return !found.part_label.empty() && found.part_label == spec.value;
    case RootSpec::Kind::Path:
      return path == spec.value;
  }
  return false;
}

std::optional<RootDevice> RootSearch::look(bool take_untyped) {
  const auto ready = [&](const ProbeResult& found) { return !found.type.empty() || type_named_ || take_untyped; };
  if (spec_.kind == RootSpec::Kind::Path) {
    if (!devices_.is_block_device(spec_.value)) return std::nullopt;
    const auto found = devices_.probe(spec_.value);
    if (!found || !ready(*found)) return std::nullopt;
    return RootDevice{spec_.value, found->type};
  }
  std::optional<RootDevice> chosen;
  for (const auto& device : devices_.list()) {
    const std::string key = device.name + " " + device.dev;
    if (settled_.contains(key)) continue;
    const auto found = devices_.probe(device.path);
    if (!found) continue;  // not readable yet: try again on the next round
    if (names_device(spec_, device.path, *found)) {
      if (chosen) {
        chosen->also_named.push_back(device.path);
      } else if (ready(*found)) {
        chosen = RootDevice{device.path, found->type};
      }
      continue;  // its tag matches but its type is not known yet: probe it again
    }
    settled_.insert(key);
  }
  return chosen;
}

std::string present_block_devices(const BlockDevices& devices) {
  std::string names;
  for (const auto& device : devices.list()) {
    names += names.empty() ? "" : ", ";
    names += device.name;
  }
  return names.empty() ? "no block devices present" : "block devices present: " + names;
}

}  // namespace tovrel::init
