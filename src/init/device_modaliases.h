#pragma once
// The modaliases of the devices present: each device directory below /sys/devices that has a
// "modalias" attribute names the drivers that can drive it ("pci:v00001AF4d00001001sv...").

#include <string>
#include <vector>

namespace tovrel::init {

// The modalias of every device below `root`/sys/devices ("" for the running system's), each
// once, in the order the walk finds them. Links are not followed (sysfs links every device from
// several places), nor is any directory below kMaxSysfsDepth; unreadable parts are skipped.
std::vector<std::string> device_modaliases(const std::string& root);

// Deeper than any device the kernel makes, with room to spare (a USB disk behind hubs is ~20).
inline constexpr int kMaxSysfsDepth = 40;

}  // namespace tovrel::init
