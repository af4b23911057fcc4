#include "init/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "formats/error.h"
#include "formats/text.h"
#include "init/console.h"
#include "init/read_file.h"
#include "init/root_device.h"
#include "init/storage_options.h"

namespace tovrel::init {
namespace {

// The value of the first resume_offset= word of `cmdline`.
std::optional<std::string> resume_offset(const std::string& cmdline) {
  for (const auto word : split_white_space(cmdline)) {
    if (word.starts_with("resume_offset=") && word.size() > 14) return std::string(word.substr(14));
  }
  return std::nullopt;
}

}  // namespace

void ResumeDevice::refuse(const std::string& device, const std::string& why) {
  say("not resuming from " + device + ": " + why);
  settled_ = true;
}

void ResumeDevice::disks_mounted(const std::string& what) {
  if (mounted_.empty()) mounted_ = what;
}

void ResumeDevice::offer(const std::string& cmdline, bool say_missing) {
  if (settled_) return;
  const StorageOptions options = parse_storage_options(cmdline);
  if (!options.resume) {
    if (!options.ignored_resume.empty()) {
      refuse(options.ignored_resume, "noresume on the kernel command line");
    }
    settled_ = true;
    return;
  }
  const std::string& text = options.resume->text;
  if (const auto mounted = mounted_from_disks(read_file("/proc/self/mountinfo").value_or(""))) {
    return refuse(text, *mounted + " is mounted, and resuming now could undo what was written to it");
  }
  if (!mounted_.empty()) {
    return refuse(text, mounted_ + " was mounted by an earlier try, and resuming now could undo what was written to it");
  }
  const auto path = find_device(*options.resume);
  if (!path) {
    if (say_missing) say("not resuming: " + text + " not found (" + present_block_devices() + ")");
    return;
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return refuse(*path, "not a block device");
  const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // A swap file's place on the device: the kernel reads its own command line's, not one that
  // the image's resume source put in front.
  if (const auto offset = resume_offset(cmdline)) {
    const int offset_fd = ::open("/sys/power/resume_offset", O_WRONLY | O_CLOEXEC);
    const bool set = offset_fd >= 0 && ::write(offset_fd, offset->data(), offset->size()) == static_cast<ssize_t>(offset->size());
    const int saved = errno;
    if (offset_fd >= 0) ::close(offset_fd);
    if (!set) return refuse(*path + " (" + dev + ")", "failed to set resume_offset=" + *offset + ": " + Error::os(saved).message());
  }
  const int fd = ::open("/sys/power/resume", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return refuse(*path + " (" + dev + ")", "failed to open /sys/power/resume: " + Error::os(errno).message());
  // With a hibernation image there, the kernel resumes from it and this write never returns.
  const bool written = ::write(fd, dev.data(), dev.size()) == static_cast<ssize_t>(dev.size());
  const int saved = errno;
  ::close(fd);
  if (!written) return refuse(*path + " (" + dev + ")", "the kernel refused it: " + Error::os(saved).message());
  // The common case, a boot that follows a shutdown: progress, not a warning.
  note("not resuming from " + *path + " (" + dev + "): the kernel found no hibernation image on it");
  settled_ = true;
}

}  // namespace tovrel::init
