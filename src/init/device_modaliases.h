#pragma once
// The modaliases of the devices present: each device on a bus has a "modalias" attribute that
// names the drivers that can drive it ("pci:v00001AF4d00001001sv...").

#include <string>
#include <vector>

namespace tovrel::init {

// The modalias of every device that `root`/sys/bus/*/devices lists ("" for the running
// system's), each once, in the order the listings give them. Those entries are links to the
// devices' own directories under /sys/devices: reading them finds every device a driver binds
// to without walking the thousands of directories of /sys/devices itself, which under emulation
// costs the root tenths of a second. Unreadable parts are skipped.
std::vector<std::string> device_modaliases(const std::string& root);

}  // namespace tovrel::init
