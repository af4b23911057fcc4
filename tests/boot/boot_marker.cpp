// /sbin/init of the boot tests' root disks: prints one line naming the mounted root, as
// "tovrel-boot-marker: root <device> <type> <options>", and the clock the kernel stamps its
// messages with as "tovrel-boot-marker: clock <seconds> s"; then it powers the machine off once the
// initramfs's module loader, its child, has ended (for at most a minute), so that the console
// shows all that the loader says.

#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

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
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char clock[64];
  std::snprintf(clock, sizeof clock, "tovrel-boot-marker: clock %ld.%03ld s\n", static_cast<long>(now.tv_sec),
                now.tv_nsec / 1000000);
  const std::string text = "tovrel-boot-marker: root " + root + "\n" + clock;
  ::write(STDOUT_FILENO, text.data(), text.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::sync();
  ::reboot(RB_POWER_OFF);
  for (;;) ::pause();
}
