#pragma once
// The modules of the network interfaces an image brings up at boot (`network = yes`): the
// drivers of the host's own interfaces for an image made for the host, the common virtual and
// wired ones for a generic image.

#include <string>
#include <string_view>
#include <vector>

#include "support/host.h"

namespace tovrel {

// The drivers of the virtual machines' NICs and of the common wired ones; each is taken only if
// the target kernel has it.
const std::vector<std::string_view>& generic_network_modules();

// The driver modules of the host's network interfaces (/sys/class/net/*) and of the devices
// above each (the bus it sits on: virtio_pci beneath virtio_net, a USB host controller beneath a
// USB NIC), each name once, in the order found. Interfaces without a device (lo, bridges,
// tunnels) and drivers built into the kernel have none. Nothing when /sys/class/net cannot be
// listed.
std::vector<std::string> detect_network_modules(const HostRoot& host);

}  // namespace tovrel
