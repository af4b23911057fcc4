/*
 * Matches root= against the block devices present, in one pass for each call of look(). A path
 * goes to look_by_path, which compares nodes, numbers and links before it probes; a tag is
 * compared with what probing each device finds. Between calls the search remembers non-matching
 * devices and computed links under name and number together, so a new device that reuses an old
 * name is examined afresh.
 */
#include "init/root_search.h"

#include <strings.h>

#include <algorithm>

namespace tovrel::init {
namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
  // The sizes are compared first because strncasecmp stops after a's length: "ab" would otherwise
  // equal "abcd".
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

bool names_device(const RootSpec& spec, const std::string& path, const ProbeResult& found) {
  switch (spec.kind) {
    case RootSpec::Kind::Uuid:
      // The check for an empty tag keeps a device without a UUID from matching an empty value in
      // `spec`.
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

std::optional<RootDevice> RootSearch::look_by_path(bool take_untyped) {
  // The number lets a node of another name match the device it stands for. It is "" without such a
  // node, and the checks below keep that from matching a device whose own number could not be
  // read.
  const std::string number = devices_.is_block_device(spec_.value) ? devices_.node_number(spec_.value) : "";
  for (const auto& device : devices_.list()) {
    bool named = device.path == spec_.value || (!number.empty() && number == device.dev);
    if (!named) {
      const std::string key = device.name + " " + device.dev;
      auto cached = links_.find(key);
      if (cached == links_.end()) cached = links_.emplace(key, devices_.links(device)).first;
      named = std::find(cached->second.begin(), cached->second.end(), spec_.value) != cached->second.end();
    }
    if (!named) continue;
    const auto found = devices_.probe(device.path);
    // The named device is there but not ready, so the pass ends with nothing and a later look()
    // tries it again.
    if (!found || (found->type.empty() && !type_named_ && !take_untyped)) return std::nullopt;
    // After a match by link alone the link itself may not exist below /dev, so the device's own
    // node is returned.
    const bool by_its_path = device.path == spec_.value || (!number.empty() && number == device.dev);
    return RootDevice{by_its_path ? spec_.value : device.path, found->type};
  }
  return std::nullopt;
}

std::optional<RootDevice> RootSearch::look(bool take_untyped) {
  const auto ready = [&](const ProbeResult& found) { return !found.type.empty() || type_named_ || take_untyped; };
  if (spec_.kind == RootSpec::Kind::Path) return look_by_path(take_untyped);
  std::optional<RootDevice> chosen;
  for (const auto& device : devices_.list()) {
    const std::string key = device.name + " " + device.dev;
    if (settled_.contains(key)) continue;
    const auto found = devices_.probe(device.path);
    if (!found) continue;  // not readable yet: try again on the next round
    if (names_device(spec_, device.path, *found)) {
      // Once a device is chosen, later matches are listed whatever their type.
      if (chosen) {
        chosen->also_named.push_back(device.path);
      } else if (ready(*found)) {
        chosen = RootDevice{device.path, found->type};
      }
      continue;  // its tag matches but its type is not known yet: probe it again
    }
    // Only a device that was readable and did not match gets here; "vda1 254:1" is then skipped in
    // later passes.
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
