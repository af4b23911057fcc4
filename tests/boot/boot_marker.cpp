// /sbin/init of the boot tests' root disks: prints one line naming the mounted root, as
// "tovrel-boot-marker: root <device> <type> <options>", and the clock the kernel stamps its
// messages with as "tovrel-boot-marker: clock <seconds> s". Once the initramfs's module loader,
// its child, has ended (for at most a minute), it prints what the modules' settings came to:
// "tovrel-boot-marker: loop max_loop <value>" ("none" without the loop module) and
// "tovrel-boot-marker: btrfs loaded" or "... btrfs absent"; then each line of the init's in the
// kernel log, where the loader writes after the switch, as "tovrel-boot-marker: kmsg: <line>";
// then the modules the kernel has, by name in order, as "tovrel-boot-marker: modules <a> <b>...".
// Before all that, what the initramfs left for the real system's udev: every name under
// /dev/mapper and each link to a dm-N device in the directories of /dev, as
// "tovrel-boot-marker: dev mapper/<name> -> <target>" (or "... node" for a device node), and
// every udev database record as "tovrel-boot-marker: udev <file> <text>", its line feeds as "\n";
// and how much each block device takes in one discard request, as "tovrel-boot-marker: discard
// <name> <bytes>" (queue/discard_max_bytes; 0 when it takes none); each md array as
// "tovrel-boot-marker: md <name> <array_state> <metadata_version>", each entry of /run/mdadm as
// "tovrel-boot-marker: run mdadm/<name>", each mdmon, dropbear or tovrel-unlock process as
// "tovrel-boot-marker: process <name>", and each entry of /run/tovrel or /dev/pts as
// "tovrel-boot-marker: left <path>" (remote unlock's, which it takes away before the switch); each network interface but lo as "tovrel-boot-marker: net <name> <operstate> <IPv4
// addresses>" ("none" for no address). Then it powers the machine off.

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

std::string link_of(const std::string& path) {
  char target[256];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The names under /dev that udev's device-mapper rules make, and the udev records in /run.
std::string handed_over() {
  std::string out;
  for (const auto& dir : names_in("/dev")) {
    struct stat st;
    if (::lstat(("/dev/" + dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const auto& name : names_in("/dev/" + dir)) {
      const std::string path = "/dev/" + dir + "/" + name;
      const std::string target = link_of(path);
      if (dir == "mapper" && target.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        out += "tovrel-boot-marker: dev " + dir + "/" + name + " node\n";
      } else if (target.starts_with("../dm-") || (dir == "mapper" && !target.empty())) {
        out += "tovrel-boot-marker: dev " + dir + "/" + name + " -> " + target + "\n";
      }
    }
  }
  const auto first_line = [](const std::string& path) {
    std::string text;
    char buffer[256];
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
    if (fd >= 0) ::close(fd);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    return text.substr(0, text.find('\n'));
  };
  for (const auto& name : names_in("/sys/block")) {
    if (!name.starts_with("md")) continue;
    const std::string md = "/sys/block/" + name + "/md/";
    out += "tovrel-boot-marker: md " + name + " " + first_line(md + "array_state") + " " +
           first_line(md + "metadata_version") + "\n";
  }
  for (const auto& name : names_in("/run/mdadm")) out += "tovrel-boot-marker: run mdadm/" + name + "\n";
  for (const auto& pid : names_in("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = first_line("/proc/" + pid + "/comm");
    if (comm == "mdmon" || comm == "dropbear" || comm == "tovrel-unlock") out += "tovrel-boot-marker: process " + comm + "\n";
  }
  struct stat run_tovrel;
  if (::lstat("/run/tovrel", &run_tovrel) == 0) out += "tovrel-boot-marker: left /run/tovrel\n";
  for (const auto& name : names_in("/run/tovrel")) out += "tovrel-boot-marker: left /run/tovrel/" + name + "\n";
  for (const auto& name : names_in("/dev/pts")) out += "tovrel-boot-marker: left /dev/pts/" + name + "\n";
  for (const auto& name : names_in("/run/udev/data")) {
    std::string text;
    char buffer[512];
    const int fd = ::open(("/run/udev/data/" + name).c_str(), O_RDONLY);
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    std::string shown;
    for (const char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    out += "tovrel-boot-marker: udev " + name + " " + shown + "\n";
  }
  return out;
}

// What each block device's queue takes in one discard request.
std::string discards() {
  std::string out;
  for (const auto& name : names_in("/sys/block")) {
    char value[32] = {};
    const int fd = ::open(("/sys/block/" + name + "/queue/discard_max_bytes").c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, value, sizeof value - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (n <= 0) continue;
    std::string text(value, static_cast<size_t>(n));
    out += "tovrel-boot-marker: discard " + name + " " + text.substr(0, text.find('\n')) + "\n";
  }
  return out;
}

// What the initramfs left of the network: each interface's state and IPv4 addresses.
std::string network() {
  std::string out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) list = nullptr;
  for (const auto& name : names_in("/sys/class/net")) {
    if (name == "lo") continue;
    char state[32] = {};
    const int fd = ::open(("/sys/class/net/" + name + "/operstate").c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, state, sizeof state - 1) : -1;
    if (fd >= 0) ::close(fd);
    std::string text(state, n > 0 ? static_cast<size_t>(n) : 0);
    std::string addresses;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
      char shown[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, shown, sizeof shown);
      addresses += (addresses.empty() ? "" : ",") + std::string(shown);
    }
    out += "tovrel-boot-marker: net " + name + " " + text.substr(0, text.find('\n')) + " " +
           (addresses.empty() ? "none" : addresses) + "\n";
  }
  if (list) ::freeifaddrs(list);
  return out;
}

}  // namespace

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
  const std::string text = "tovrel-boot-marker: root " + root + "\n" + clock + handed_over() + discards() + network();
  ::write(STDOUT_FILENO, text.data(), text.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string after;
  const auto first_line = [&](const char* path) -> std::string {
    const int f = ::open(path, O_RDONLY);
    if (f < 0) return "none";
    char b[256];
    const ssize_t n = ::read(f, b, sizeof b);
    ::close(f);
    std::string value(b, n > 0 ? static_cast<size_t>(n) : 0);
    return value.substr(0, value.find('\n'));
  };
  after += "tovrel-boot-marker: loop max_loop " + first_line("/sys/module/loop/parameters/max_loop") + "\n";
  after += std::string("tovrel-boot-marker: btrfs ") + (::access("/sys/module/btrfs", F_OK) == 0 ? "loaded" : "absent") +
           "\n";
  // Each read of /dev/kmsg is one record: "<prio>,<seq>,<usec>,<flags>;<text>", then its dictionary.
  const int kmsg = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  char record[8192];
  for (ssize_t n; kmsg >= 0 && ((n = ::read(kmsg, record, sizeof record)) > 0 || (n < 0 && errno == EPIPE));) {
    if (n <= 0) continue;  // EPIPE: older records were overwritten
    std::string text(record, static_cast<size_t>(n));
    const size_t semicolon = text.find(';');
    if (semicolon == std::string::npos) continue;
    text = text.substr(semicolon + 1, text.find('\n', semicolon) - semicolon - 1);
    if (text.find("tovrel-init: ") != std::string::npos) after += "tovrel-boot-marker: kmsg: " + text + "\n";
  }
  std::set<std::string> loaded;
  {
    std::string modules;
    const int f = ::open("/proc/modules", O_RDONLY);
    for (ssize_t n; f >= 0 && (n = ::read(f, buffer, sizeof buffer)) > 0;) modules.append(buffer, n);
    if (f >= 0) ::close(f);
    for (size_t start = 0; start < modules.size();) {
      const size_t end = std::min(modules.find('\n', start), modules.size());
      loaded.insert(modules.substr(start, modules.find(' ', start) - start));
      start = end + 1;
    }
  }
  after += "tovrel-boot-marker: modules";
  for (const auto& name : loaded) after += " " + name;
  after += "\n";
  ::write(STDOUT_FILENO, after.data(), after.size());
  ::sync();
  ::reboot(RB_POWER_OFF);
  for (;;) ::pause();
}
