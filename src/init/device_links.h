#pragma once
// The names udev would give a block device under /dev, read from sysfs, since no udev runs in the
// image: what lets root=, resume= and a crypttab name a device by a link that is not there. Every
// path is taken below `root`: "" on the machine, a fixture tree in tests.

#include <string>
#include <vector>

namespace tovrel::init {

// The links to the block device `name` (as in /sys/class/block) that udev's rules make, as far
// as sysfs shows what they are made of, full paths below /dev:
// - a device-mapper device: mapper/<name>, <vg>/<lv> for an LVM volume, disk/by-id/dm-name-<name>
//   and dm-uuid-<uuid>;
// - disk/by-id/: virtio-<serial> (virtio-blk), nvme-<model>_<serial>, nvme-<model>_<serial>_<nsid>
//   and nvme-<wwid> (NVMe), ata-<model>_<serial> (an ATA disk, from the T10 identifier the kernel's
//   ATA layer gives it) and wwn-0x<naa> (a SCSI or ATA disk with a world wide name);
// - disk/by-path/: pci-<address> and virtio-pci-<address> (virtio-blk), pci-<address>-nvme-<nsid>,
//   pci-<address>-ata-<port> and -ata-<port>.<bus> (libata), pci-<address>-scsi-<h>:<c>:<t>:<l>
//   (another SCSI host, its number counted from the first host of its controller);
// and a partition's, its disk's by-id and by-path names with "-part<N>". What udev takes from a
// device's own answers (scsi_id's inquiries, USB descriptors) is not here: such names match
// nothing. Characters udev would not keep in a link name are '_' as in its links.
std::vector<std::string> device_links(const std::string& root, const std::string& name);

// The path the root is best mounted from, so that the real system shows its source by the name
// udev gives it: /dev/mapper/<name> for a device-mapper device (its node /dev/<kernel name>) whose
// /dev/mapper/<name> is that device, unless its name is "luks-..." over a LUKS device, a name the
// init chose that the hand-over may change; `path` itself otherwise.
std::string root_source(const std::string& root, const std::string& path);

}  // namespace tovrel::init
