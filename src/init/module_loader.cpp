#include "init/module_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "init/console.h"
#include "init/load_order.h"
#include "init/modules_load.h"
#include "init/read_file.h"
#include "support/error.h"

namespace tovrel::init {
namespace {

// What the loader tells process 1, a byte each.
constexpr char kModuleDone = '.';
constexpr char kFilesHeld = 'H';

std::string os_error(int errnum) { return Error::os(errnum).message(); }

void tell(int socket, char news) {
  if (socket >= 0) ::send(socket, &news, 1, MSG_NOSIGNAL);
}

ReadAt pread_from(int fd) {
  struct stat st{};
  const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return [fd, size](uint64_t offset, uint64_t length) -> std::optional<std::string> {
    if (offset > size || length > size - offset) return std::nullopt;
    std::string bytes(length, '\0');
    for (uint64_t done = 0; done < length;) {
      const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<uint64_t>(n);
    }
    return bytes;
  };
}

// Every modalias that sysfs shows now.
void scan_devices(LoadOrder& order) {
  DIR* buses = ::opendir("/sys/bus");
  if (!buses) return;
  while (const dirent* bus = ::readdir(buses)) {
    if (bus->d_name[0] == '.') continue;
    const std::string devices_path = std::string("/sys/bus/") + bus->d_name + "/devices";
    DIR* devices = ::opendir(devices_path.c_str());
    if (!devices) continue;
    while (const dirent* device = ::readdir(devices)) {
      if (device->d_name[0] == '.') continue;
      if (auto alias = read_first_line(devices_path + "/" + device->d_name + "/modalias")) order.add_device(*alias);
    }
    ::closedir(devices);
  }
  ::closedir(buses);
}

// The kernel's announcements of new devices, which name the modalias of each.
class DeviceEvents {
 public:
  DeviceEvents() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd_ < 0) return;
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own messages, not udev's
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DeviceEvents() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes in what arrived since the last call. Without the socket, or when messages were
  // lost, sysfs is read again instead.
  void take(LoadOrder& order) {
    if (fd_ < 0) return scan_devices(order);
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        scan_devices(order);
        continue;
      }
      if (n <= 0) return;
      // "ACTION@DEVPATH", then "KEY=value" strings, each ended by NUL.
      std::string_view message(buffer, static_cast<size_t>(n));
      constexpr std::string_view kKey = "MODALIAS=";
      while (!message.empty()) {
        const std::string_view field = message.substr(0, message.find('\0'));
        if (field.starts_with(kKey)) order.add_device(field.substr(kKey.size()));
        message.remove_prefix(std::min(field.size() + 1, message.size()));
      }
    }
  }

 private:
  int fd_ = -1;
};

// Process 1's requests, one line each: "fs <type>".
class Requests {
 public:
  explicit Requests(int socket) : socket_(socket) {}

  void take(LoadOrder& order) {
    if (socket_ < 0) return;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      const std::string_view line = std::string_view(pending_).substr(0, end);
      if (line.starts_with("fs ")) order.add_fs_type(line.substr(3));
    }
  }

 private:
  int socket_;
  std::string pending_;
};

struct Counts {
  int loaded = 0, present = 0, failed = 0;
};

void report_failure(Counts& counts, const std::string& path, int errnum) {
  ++counts.failed;
  say("failed to load module " + path + ": " + os_error(errnum));
}

bool out_of_descriptors(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

// The loader's whole life. `socket` leads to process 1, or is -1 when the loader runs in it.
void run_loader(const std::string& list_path, int socket) {
  const std::string list_text = [&] {
    auto text = read_file(list_path);
    if (!text) say("no " + list_path + " (" + os_error(errno) + "): loading no modules");
    return text.value_or("");
  }();
  const auto paths = parse_modules_load(list_text);
  // One descriptor a module until it is loaded: as many as the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  Counts counts;
  std::vector<int> fds(paths.size(), -1);
  std::vector<int> open_errors(paths.size(), 0);
  std::vector<LoadItem> items;
  items.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    LoadItem item{paths[i], module_name_of_path(paths[i]), std::nullopt};
    fds[i] = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] >= 0) {
      item.info = read_modinfo(pread_from(fds[i]));
    } else {
      open_errors[i] = errno;
    }
    items.push_back(std::move(item));
  }
  // Before sysfs is read, so that no device goes unseen between the two.
  DeviceEvents events;
  LoadOrder order(std::move(items));
  scan_devices(order);
  size_t unheld = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (fds[i] >= 0) continue;
    if (out_of_descriptors(open_errors[i])) {
      ++unheld;  // opened when its turn comes
    } else {
      report_failure(counts, paths[i], open_errors[i]);
      order.mark_done(i);
    }
  }
  bool told_held = false;
  auto tell_once_held = [&] {
    if (unheld > 0 || told_held) return;
    tell(socket, kFilesHeld);
    told_held = true;
  };
  tell_once_held();

  Requests requests(socket);
  for (;;) {
    requests.take(order);
    events.take(order);
    const auto next = order.next();
    if (!next) break;
    const size_t i = *next;
    if (fds[i] < 0) {
      --unheld;
      open_errors[i] = 0;
      fds[i] = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    }
    const int status = fds[i] < 0 ? -1 : static_cast<int>(::syscall(SYS_finit_module, fds[i], "", 0));
    const int saved = errno;
    if (fds[i] >= 0) ::close(fds[i]);
    if (status == 0) {
      ++counts.loaded;
    } else if (fds[i] >= 0 && saved == EEXIST) {
      ++counts.present;
    } else {
      report_failure(counts, paths[i], saved);
    }
    fds[i] = -1;
    order.mark_done(i);
    // A descriptor is free again: hold the next module that had none.
    for (size_t j = 0; unheld > 0 && j < paths.size(); ++j) {
      if (fds[j] >= 0 || !out_of_descriptors(open_errors[j])) continue;
      fds[j] = ::open(paths[j].c_str(), O_RDONLY | O_CLOEXEC);
      if (fds[j] < 0) break;
      open_errors[j] = 0;
      --unheld;
    }
    tell_once_held();
    tell(socket, kModuleDone);
  }
  say("modules: " + std::to_string(counts.loaded) + " loaded, " + std::to_string(counts.present) +
      " already present, " + std::to_string(counts.failed) + " failed");
}

}  // namespace

ModuleLoader::ModuleLoader(const std::string& list_path) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sockets[0]);
      ::prctl(PR_SET_NAME, "tovrel-modules");
      // The real init and process 1's own few steps come first.
      ::setpriority(PRIO_PROCESS, 0, 10);
      run_loader(list_path, sockets[1]);
      _exit(0);
    }
    ::close(sockets[1]);
    if (pid_ > 0) {
      socket_ = sockets[0];
      return;
    }
    ::close(sockets[0]);
  }
  say("cannot start a loader process (" + os_error(errno) + "): loading the modules first");
  run_loader(list_path, -1);
  finished_ = files_held_ = true;
}

void ModuleLoader::prefer_fs_types(const std::vector<std::string>& types) {
  if (finished_) return;
  for (const auto& type : types) {
    if (type.empty() || type.find('\n') != std::string::npos) continue;
    const std::string line = "fs " + type + "\n";
    ::send(socket_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void ModuleLoader::wait(std::chrono::milliseconds timeout) {
  if (finished_) {
    const timespec pause{0, std::chrono::nanoseconds(timeout).count()};
    ::nanosleep(&pause, nullptr);
    return;
  }
  pollfd p{socket_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) take_news(false);
}

void ModuleLoader::wait_until_files_held() {
  while (!files_held_ && !finished_) take_news(true);
}

void ModuleLoader::take_news(bool block) {
  char buffer[256];
  const ssize_t n = ::recv(socket_, buffer, sizeof buffer, block ? 0 : MSG_DONTWAIT);
  if (n < 0) return;
  if (n == 0) {
    // The loader has ended.
    finished_ = files_held_ = true;
    ::close(socket_);
    socket_ = -1;
    ::waitpid(pid_, nullptr, 0);
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == kModuleDone) ++progress_;
    if (buffer[i] == kFilesHeld) files_held_ = true;
  }
}

}  // namespace tovrel::init
