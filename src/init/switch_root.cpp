/*
 * Replaces the initramfs with the real root file system and executes its init. The functions
 * belong in this order: check_new_init while a failure still costs nothing, move_early_mounts
 * while the mounts can be reached at their old places, then switch_root. switch_root deletes the
 * initramfs before its last steps, so an error after that returns to a process whose files are
 * gone.
 */
#include "init/switch_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "init/console.h"

namespace tovrel::init {
namespace {

constexpr const char* kEarlyMounts[] = {"/dev", "/proc", "/sys", "/run"};

// Removes everything below the directory `dir` (which it closes) that lives on `root_dev`.
void remove_below(int dir, dev_t root_dev) {
  // On success the stream owns `dir`, and closedir closes it; the descriptor stays usable for the
  // *at calls until then.
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Symbolic links are looked at and removed themselves, never followed out of the tree.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      if (st.st_dev != root_dev) continue;  // a mount point: the new root itself, above all
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Contents go first, as only an empty directory can be removed. One that still holds a mount
      // point stays, and the loop carries on.
      if (sub >= 0) remove_below(sub, root_dev);
    }
    ::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  }
  ::closedir(stream);
}

}  // namespace

Result<void> check_new_init(const std::string& new_root, const std::string& init) {
  const int root = ::open(new_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail_os("failed to open " + new_root, errno);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // An absolute link such as /sbin/init -> /lib/systemd/systemd is followed below `new_root`; a
  // plain open would look in the initramfs instead.
  how.resolve = RESOLVE_IN_ROOT;
  const int fd = static_cast<int>(::syscall(SYS_openat2, root, init.c_str(), &how, sizeof how));
  // Saved because close may overwrite errno.
  const int saved = errno;
  ::close(root);
  if (fd < 0 && saved == ENOSYS) return {};  // kernels before 5.6: execve will tell
  if (fd < 0) return fail_os("no " + init + " on the root file system", saved);
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok || !S_ISREG(st.st_mode)) return fail(init + " on the root file system is not a regular file");
  // Any one of the three execute bits is enough.
  if ((st.st_mode & 0111) == 0) return fail(init + " on the root file system is not executable");
  return {};
}

Result<void> move_early_mounts(const std::string& new_root) {
  for (const char* source : kEarlyMounts) {
    const std::string target = new_root + source;
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      say(std::string("no ") + source + " on the root file system: unmounting it instead of moving it");
      ::umount2(source, MNT_DETACH);
      continue;
    }
    // Stops at the first failure; mounts moved before it stay in the new root.
    if (::mount(source, target.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      return fail_os(std::string("failed to move ") + source + " to " + target, errno);
    }
  }
  return {};
}

Error switch_root(const std::string& new_root, const std::string& init, char** argv) {
  // From here "." is the new root, and it stays so while its mount moves.
  if (::chdir(new_root.c_str()) != 0) return Error::os(errno).context("failed to enter " + new_root);
  struct statfs fs;
  if (::statfs("/", &fs) != 0) return Error::os(errno).context("failed to inspect the initramfs");
  // Checked before anything is deleted: on a disk-backed / the removal below would wipe a real
  // file system.
  if (fs.f_type != RAMFS_MAGIC && fs.f_type != TMPFS_MAGIC) {
    return Error("refusing to free the initramfs: / is not a ramfs or tmpfs");
  }
  struct stat root;
  if (::stat("/", &root) != 0) return Error::os(errno).context("failed to inspect the initramfs");
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::os(errno).context("failed to open the initramfs");
  // The device number of / is the boundary that keeps the new root and other mounts from being
  // emptied.
  remove_below(dir, root.st_dev);
  if (::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0) {
    return Error::os(errno).context("failed to move " + new_root + " to /");
  }
  // The move alone leaves this process's root on the old file system, underneath the new mount.
  // "." already lies in the new one, so chroot goes there.
  if (::chroot(".") != 0) return Error::os(errno).context("failed to change root to " + new_root);
  if (::chdir("/") != 0) return Error::os(errno).context("failed to enter the new root");
  ::execv(init.c_str(), argv);
  return Error::os(errno).context("failed to execute " + init);
}

}  // namespace tovrel::init
