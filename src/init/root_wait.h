#pragma once
// What the storage setup and the root's mount share of one try's wait for the root, so that a
// btrfs root missing a member is waited for once: one list of the members registered with the
// kernel (each problem said once), one notice of the members waited for, and one deadline.

#include <chrono>
#include <optional>

#include "init/btrfs_members.h"
#include "init/root_device.h"

namespace tovrel::init {

struct RootWait {
  RootWait() : btrfs(devices, kernel) {}
  RootWait(const RootWait&) = delete;
  RootWait& operator=(const RootWait&) = delete;

  SystemBlockDevices devices;
  SystemBtrfsKernel kernel;
  BtrfsMembers btrfs;
  // Once the storage setup's wait has run out with the btrfs root still missing members: when the
  // devices last changed, from which the root's mount counts the same wait on.
  std::optional<std::chrono::steady_clock::time_point> quiet_since;
  bool said_members = false;  // "waiting for the other members of btrfs root ..." was said
};

}  // namespace tovrel::init
