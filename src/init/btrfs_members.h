#pragma once
// The members of multi-device btrfs file systems at boot. The kernel mounts such a file system
// only from members it has been told of: every btrfs member that appears is registered with it
// (as `btrfs device scan` does), and a root is mounted whole once the kernel has all its
// members, or degraded when the admin asks (rootflags=degraded). The kernel is reached through
// BtrfsKernel, so that the tracking runs on made-up devices.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/error.h"
#include "init/btrfs_superblock.h"
#include "init/root_search.h"

namespace tovrel::init {

class BtrfsKernel {
 public:
  virtual ~BtrfsKernel() = default;
  // Registers the member at `path` with the kernel. False when the kernel cannot be asked yet
  // (its btrfs module is not loaded); fails when it refuses the device.
  virtual Result<bool> register_member(const std::string& path) = 0;
  // Whether the kernel has every member of the file system on `path`; nothing when it cannot be
  // asked.
  virtual std::optional<bool> has_all_members(const std::string& path) = 0;
  // The member's primary superblock (kBtrfsSuperblockSize bytes); nothing when it cannot be read.
  virtual std::optional<std::string> read_superblock(const std::string& path) const = 0;
};

// The machine's kernel, through /dev/btrfs-control (made as misc device 10:234 when devtmpfs
// has not), asked only once /proc/filesystems lists btrfs.
class SystemBtrfsKernel : public BtrfsKernel {
 public:
  Result<bool> register_member(const std::string& path) override;
  std::optional<bool> has_all_members(const std::string& path) override;
  std::optional<std::string> read_superblock(const std::string& path) const override;
};

// Whether rootflags= asks for a degraded mount: one of its comma-separated options is "degraded".
bool asks_degraded(const std::string& root_flags);

class BtrfsMembers {
 public:
  BtrfsMembers(const BlockDevices& devices, BtrfsKernel& kernel) : devices_(devices), kernel_(kernel) {}

  // Registers the btrfs members present that the kernel does not have yet: those that appeared
  // since the last call (a device counts as new when its name or number is), and those it could
  // not be asked about before. Returns what went wrong, each device's problem once.
  std::vector<std::string> register_new();

  // Whether the file system on `path` can be mounted whole: the kernel has all its members (when
  // it cannot be asked, the members present are as many as the superblock counts). A device that
  // is no btrfs member seen here is whole.
  bool whole(const std::string& path);

  // What is missing of the file system whose member is at `path`, for a message: "1 of its 2
  // members present (devid 1 on /dev/vda); missing: devid 2 (member UUID ...)". Nothing when no
  // member is missing, as far as the superblocks tell.
  std::optional<std::string> missing(const std::string& path) const;

  // Whether `a` and `b` are members of one btrfs file system, as their superblocks say.
  bool same_file_system(const std::string& a, const std::string& b) const;

 private:
  struct Member {
    std::string path;
    std::optional<BtrfsSuperblock> superblock;  // nothing when it could not be read
  };
  const Member* member_at(const std::string& path) const;

  const BlockDevices& devices_;
  BtrfsKernel& kernel_;
  std::map<std::string, Member> members_;  // by "name dev": the registered ones
  std::set<std::string> settled_;          // devices that are no member, or that the kernel refused
};

}  // namespace tovrel::init
