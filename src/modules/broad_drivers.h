#pragma once
// The drivers of `drivers = most`: what a generic image needs to reach a root on the disk
// controllers machines have, and a keyboard at the prompt, chosen from the kernel's own module
// tree so that the set follows the kernel rather than a list that falls behind it.

#include <string>
#include <string_view>
#include <vector>

#include "modules/module_graph.h"

namespace tovrel {

// The module paths (modules.dep keys, in byte order) of every module under the storage and
// keyboard directories of the tree (kernel/drivers/ata, scsi, block, nvme/host, message/fusion,
// usb/storage, usb/host, mmc, hid; see kBroadDriverDirs) that names a device it drives (an
// alias of modules.alias with a bus prefix, "pci:...", "usb:...", "scsi:...", "hid:..."), and
// whose dependencies stay off the network (kernel/net, drivers/net, drivers/infiniband: iSCSI,
// FCoE and NVMe over fabrics need a network the image does not bring up); then the few named
// modules outside those directories (the Intel VMD bridge in front of NVMe disks, the PC
// keyboard), each when the kernel has it as a module. A module without a device alias probes
// for hardware blindly or is a library (scsi_debug, pata_legacy): left out, libraries come as
// dependencies; so is floppy, whose loading probes a controller that most machines lack.
// `modules_alias` is the text of the kernel's modules.alias (empty: no module qualifies).
std::vector<std::string> broad_driver_paths(const ModuleGraph& graph, std::string_view modules_alias);

}  // namespace tovrel
