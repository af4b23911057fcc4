/*
 * Tells the kernel about btrfs members as their devices appear, and works out whether a file
 * system has all of them. register_new() is meant to be called again and again: it fills members_
 * with what the kernel accepted, and the other methods answer from that map, so they know only
 * devices registered by an earlier call. whole() prefers the kernel's answer and falls back on the
 * superblocks, which missing() compares to describe the gap. Devices found to be of no use go to
 * settled_ and are not probed again.
 */
#include "init/btrfs_members.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/text.h"
#include "init/read_file.h"

namespace tovrel::init {
namespace {

// btrfs's control device, misc device 10:234.
constexpr const char* kBtrfsControl = "/dev/btrfs-control";
constexpr unsigned kBtrfsControlMajor = 10, kBtrfsControlMinor = 234;

bool kernel_has_btrfs() {
  const std::string text = read_file("/proc/filesystems").value_or("");
  for (const auto line : split_at(text, "\n")) {
    // The tab before the name makes this match the whole name, both in "nodev" lines and in those
    // that start with the tab.
    if (line.ends_with("\tbtrfs")) return true;
  }
  return false;
}

// The control device, opened; -1 with errno set when it cannot be.
int open_control() {
  int fd = ::open(kBtrfsControl, O_RDWR | O_CLOEXEC);
  // Only a missing node is made here. The result of mknod is not looked at, since the second open
  // fails with its own errno if the node is still not there.
  if (fd < 0 && errno == ENOENT) {
    ::mknod(kBtrfsControl, S_IFCHR | 0600, makedev(kBtrfsControlMajor, kBtrfsControlMinor));
    fd = ::open(kBtrfsControl, O_RDWR | O_CLOEXEC);
  }
  return fd;
}

// The ioctl's answer for `path`, or -1 with errno set.
int ask_control(unsigned long request, const std::string& path) {
  btrfs_ioctl_vol_args args{};
  // The structure is zeroed and its name field has one byte more than this limit, so even the
  // longest accepted path stays NUL-terminated after the copy.
  if (path.size() > BTRFS_PATH_NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(args.name, path.data(), path.size());
  const int control = open_control();
  if (control < 0) return -1;
  const int answer = ::ioctl(control, request, &args);
  // close() may change errno, and the callers build their error from the ioctl's.
  const int saved = errno;
  ::close(control);
  errno = saved;
  return answer;
}

}  // namespace

Result<bool> SystemBtrfsKernel::register_member(const std::string& path) {
  // False is no failure: register_new() leaves the device unrecorded and tries it again on its
  // next call.
  if (!kernel_has_btrfs()) return false;
  if (ask_control(BTRFS_IOC_SCAN_DEV, path) < 0) return fail_os(std::string("BTRFS_IOC_SCAN_DEV on ") + kBtrfsControl, errno);
  return true;
}

std::optional<bool> SystemBtrfsKernel::has_all_members(const std::string& path) {
  if (!kernel_has_btrfs()) return std::nullopt;
  const int answer = ask_control(BTRFS_IOC_DEVICES_READY, path);
  if (answer < 0) return std::nullopt;
  // The ioctl answers 0 when every member is known to the kernel and a positive number when some
  // are still awaited.
  return answer == 0;
}

std::optional<std::string> SystemBtrfsKernel::read_superblock(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(kBtrfsSuperblockSize, '\0');
  const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), kBtrfsSuperblockOffset);
  ::close(fd);
  // A short read, as on a device that ends before the superblock does, counts as unreadable.
  if (got != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return bytes;
}

bool asks_degraded(const std::string& root_flags) {
  for (const auto option : split_at(root_flags, ",")) {
    if (option == "degraded") return true;
  }
  return false;
}

std::vector<std::string> BtrfsMembers::register_new() {
  std::vector<std::string> problems;
  const auto present = devices_.list();
  // A device gone takes its member with it; one that comes back under its name is new.
  std::set<std::string> keys;
  // The key joins name and number, so a different device that takes over a known name gets a key
  // of its own and is registered afresh.
  for (const auto& device : present) keys.insert(device.name + " " + device.dev);
  std::erase_if(members_, [&](const auto& entry) { return !keys.contains(entry.first); });
  for (const auto& device : present) {
    const std::string key = device.name + " " + device.dev;
    if (members_.contains(key) || settled_.contains(key)) continue;
    const auto found = devices_.probe(device.path);
    if (!found) continue;  // not readable yet: the next round looks again
    if (found->type != "btrfs") {
      settled_.insert(key);
      continue;
    }
    auto registered = kernel_.register_member(device.path);
    if (!registered) {
      // Settling a refused device keeps its problem from being reported again on each call.
      settled_.insert(key);
      problems.push_back(registered.error().context("failed to register btrfs member " + device.path).chain());
      continue;
    }
    if (!*registered) continue;  // no btrfs in the kernel yet
    std::optional<BtrfsSuperblock> superblock;
    if (const auto bytes = kernel_.read_superblock(device.path)) superblock = parse_btrfs_superblock(*bytes);
    // The member is recorded even without a readable superblock: whole() can still ask the kernel
    // about it, while missing() has nothing to say.
    members_[key] = Member{device.path, std::move(superblock)};
  }
  return problems;
}

const BtrfsMembers::Member* BtrfsMembers::member_at(const std::string& path) const {
  for (const auto& [key, member] : members_) {
    if (member.path == path) return &member;
  }
  return nullptr;
}

bool BtrfsMembers::whole(const std::string& path) {
  const Member* member = member_at(path);
  if (!member) return true;
  // An answer from the kernel is final, whether yes or no; the count from the superblocks serves
  // only when it gives none.
  if (const auto all = kernel_.has_all_members(path)) return *all;
  return !missing(path);
}

std::optional<std::string> BtrfsMembers::missing(const std::string& path) const {
  const Member* member = member_at(path);
  if (!member || !member->superblock) return std::nullopt;
  const BtrfsSuperblock& root = *member->superblock;
  std::map<uint64_t, std::string> present;  // devid -> path
  std::map<uint64_t, std::string> named;    // devid -> member UUID, as the system chunks name them
  for (const auto& [key, other] : members_) {
    if (!other.superblock || other.superblock->fsid != root.fsid) continue;
    present.emplace(other.superblock->devid, other.path);
    // The names are gathered from all members present, so a devid that one superblock lists is
    // known even if another's does not.
    for (const auto& stripe : other.superblock->system_stripes) named.emplace(stripe.devid, stripe.dev_uuid);
  }
  std::vector<std::string> absent;
  for (const auto& [devid, uuid] : named) {
    if (!present.contains(devid)) absent.push_back("devid " + std::to_string(devid) + " (member UUID " + uuid + ")");
  }
  // The two counts cannot overlap, as absent holds only devids that are not present. With
  // num_devices 3, devid 1 present and devids 1 and 2 named, accounted is 2, and the message adds
  // "1 more member" for the one nobody names.
  const uint64_t accounted = present.size() + absent.size();
  if (absent.empty() && accounted >= root.num_devices) return std::nullopt;
  if (accounted < root.num_devices) {
    const uint64_t more = root.num_devices - accounted;
    absent.push_back(std::to_string(more) + (absent.empty() ? "" : " more") + (more == 1 ? " member" : " members") +
                     " that the superblock does not name");
  }
  std::vector<std::string> shown;
  for (const auto& [devid, where] : present) shown.push_back("devid " + std::to_string(devid) + " on " + where);
  return std::to_string(present.size()) + " of its " + std::to_string(root.num_devices) + " members present (" +
         join(shown, ", ") + "); missing: " + join(absent, ", ");
}

bool BtrfsMembers::same_file_system(const std::string& a, const std::string& b) const {
  const Member* first = member_at(a);
  const Member* second = member_at(b);
  // Two members whose superblocks could not be read are never taken for the same file system.
  return first && second && first->superblock && second->superblock &&
         first->superblock->fsid == second->superblock->fsid;
}

}  // namespace tovrel::init
