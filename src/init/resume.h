#pragma once
// Resuming from hibernation: the resume device that resume= names handed to the kernel, once
// and only while nothing from the disks is mounted.

#include <string>

namespace tovrel::init {

// The resume device across the tries of one boot: it goes to the kernel on the first try that
// finds it, as long as nothing from the disks has been mounted, since resuming would then undo
// what was written to them meanwhile; once something has been, never.
class ResumeDevice {
 public:
  // Whether a try still has to look for the resume device.
  bool pending() const { return !settled_; }

  // Hands the device that `cmdline`'s resume= names to the kernel (/sys/power/resume) when it
  // is there and nothing from the disks is mounted: the kernel then resumes from it, and this
  // does not return, when it holds a hibernation image; a resume_offset= in `cmdline` (a swap
  // file's) goes to /sys/power/resume_offset first. Otherwise says in one line why there is
  // no resuming ("not resuming from <device>: <why>", "not resuming: <device> not found (...)"),
  // except for a device not found when
  // `say_missing` is false (a try that failed before the root: a later one may find it).
  void offer(const std::string& cmdline, bool say_missing);

  // The init mounted a file system from the disks: too late for resuming from now on.
  void disks_mounted(const std::string& what);

 private:
  void refuse(const std::string& device, const std::string& why);

  bool settled_ = false;
  std::string mounted_;  // what the init mounted, if anything
};

}  // namespace tovrel::init
