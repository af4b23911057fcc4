// /sbin/init of the boot tests' root disks: prints one line naming the mounted root, as
// "tovrel-boot-marker: root <device> <type> <options>", then powers the machine off.

#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <string>

int main() {
  std::string mounts;
  char buffer[4096];
  const int fd = ::open("/proc/self/mounts", O_RDONLY);
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) mounts.append(buffer, n);
  // The last mount on / is the one in effect.
  std::string root = "unknown unknown unknown";
  for (size_t start = 0; start < mounts.size();) {
    const size_t end = mounts.find('\n', start);
    const std::string line = mounts.substr(start, end - start);
    start = end == std::string::npos ? mounts.size() : end + 1;
    const size_t first = line.find(' '), second = line.find(' ', first + 1);
    const size_t third = line.find(' ', second + 1), fourth = line.find(' ', third + 1);
    if (fourth == std::string::npos || line.substr(first + 1, second - first - 1) != "/") continue;
    root = line.substr(0, first) + line.substr(second, fourth - second);
  }
  const std::string text = "tovrel-boot-marker: root " + root + "\n";
  ::write(STDOUT_FILENO, text.data(), text.size());
  ::sync();
  ::reboot(RB_POWER_OFF);
  for (;;) ::pause();
}
