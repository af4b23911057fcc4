#pragma once
// What a btrfs member's primary superblock says of the file system and of the member itself:
// enough to tell the members of one file system apart and to name one that is missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::init {

// The primary superblock: 4 KiB at 64 KiB into the device.
inline constexpr uint64_t kBtrfsSuperblockOffset = 64 * 1024;
inline constexpr size_t kBtrfsSuperblockSize = 4096;

struct BtrfsSuperblock {
  std::string fsid;      // the file system's UUID, as libblkid shows it (lower case, with dashes)
  std::string label;
  uint64_t num_devices = 0;  // the members the file system has
  uint64_t devid = 0;        // this member's number
  std::string dev_uuid;      // this member's UUID (libblkid's UUID_SUB)
  // The members that hold the system chunks (the chunk tree's own blocks), as the superblock's
  // copy of their chunk items names them: devid and member UUID. A member missing from here
  // may still be one of the file system's, holding data alone.
  struct Stripe {
    uint64_t devid;
    std::string dev_uuid;
  };
  std::vector<Stripe> system_stripes;
};

// Reads `bytes`, the superblock (at least kBtrfsSuperblockSize bytes from kBtrfsSuperblockOffset).
// Nothing when its magic is not btrfs's or a length in it points outside it. The checksum is not
// checked: libblkid has found btrfs on the device before this is asked.
std::optional<BtrfsSuperblock> parse_btrfs_superblock(std::string_view bytes);

}  // namespace tovrel::init
