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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "init/console.h"
#include "init/device_modaliases.h"
#include "init/load_order.h"
#include "formats/module_config.h"
#include "init/modules_load.h"
#include "init/read_file.h"
#include "formats/error.h"
#include "formats/text.h"

namespace tovrel::init {
namespace {

// Whether `item` depends on a module that went without hardware: the kernel then refuses it with
// ENOENT, for the symbols that module would have given.
bool needs_absent_bus(const LoadItem& item, const std::vector<std::string>& without_hardware) {
  if (!item.info) return false;
  auto plain = [](std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
  };
  for (const auto& dep : item.info->depends) {
    for (const auto& absent : without_hardware) {
      if (plain(dep) == plain(absent)) return true;
    }
  }
  return false;
}

// What the loader tells process 1, a line each: "loading <module>" as it starts on a module,
// "done <module> <errno>" when it has dealt with it (0: loaded; -1: kept out by a blacklist),
// and "idle <n>" when, with the first n requests taken in, nothing it was asked for is left to
// load.
// What process 1 asks of the loader, a line each: "fs <type>" for the modules of a file system
// type, "handover" once its messages are for the kernel log, and "stop" for an end once the
// module being inserted is in.
constexpr int kKeptOut = -1;

std::string os_error(int errnum) { return Error::os(errnum).message(); }

// Blocks when the socket is full, so no report is dropped. MSG_NOSIGNAL turns a closed far end
// into an error instead of a SIGPIPE that would kill the loader. With socket -1 there is nobody to
// tell.
void tell(int socket, const std::string& line) {
  if (socket >= 0) ::send(socket, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
}

// The reader borrows `fd`, which must stay open as long as the reader is used. When fstat fails
// the size counts as 0, so a read of one byte or more gives nothing.
ReadAt pread_from(int fd) {
  struct stat st{};
  const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return [fd, size](uint64_t offset, uint64_t length) -> std::optional<std::string> {
    // Compared by subtraction because offset + length could wrap round. With size 100, offset 90
    // and length 20, 20 > 10 refuses the read.
    if (offset > size || length > size - offset) return std::nullopt;
    std::string bytes(length, '\0');
    for (uint64_t done = 0; done < length;) {
      const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // End of file here means the file shrank after fstat; the caller gets nothing rather than a
      // short string.
      if (n <= 0) return std::nullopt;
      done += static_cast<uint64_t>(n);
    }
    return bytes;
  };
}

// Every modalias that sysfs shows now.
void scan_devices(LoadOrder& order) {
  for (const auto& alias : device_modaliases("")) order.add_device(alias);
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
  int fd() const { return fd_; }

  // Takes in what arrived since the last call. Without the socket, or when messages were
  // lost, sysfs is read again instead.
  void take(LoadOrder& order) {
    if (fd_ < 0) return scan_devices(order);
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // The kernel reports an overrun once and keeps what was already queued, so after the scan
      // the loop goes on reading the rest.
      if (n < 0 && errno == ENOBUFS) {
        scan_devices(order);
        continue;
      }
      // Normally EAGAIN: the queue is empty, and the socket does not block.
      if (n <= 0) return;
      // "ACTION@DEVPATH", then "KEY=value" strings, each ended by NUL.
      std::string_view message(buffer, static_cast<size_t>(n));
      constexpr std::string_view kKey = "MODALIAS=";
      while (!message.empty()) {
        const std::string_view field = message.substr(0, message.find('\0'));
        if (field.starts_with(kKey)) order.add_device(field.substr(kKey.size()));
        // A last field without its NUL runs to the end of the message; min keeps the step from
        // going one past it.
        message.remove_prefix(std::min(field.size() + 1, message.size()));
      }
    }
  }

 private:
  int fd_ = -1;
};

// Process 1's requests.
class Requests {
 public:
  // `kmsg`: the kernel log, opened early, since /dev moves into the root before the loader
  // may read "handover".
  Requests(int socket, int kmsg) : socket_(socket), kmsg_(kmsg) {}

  void take(LoadOrder& order) {
    if (socket_ < 0) return;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Process 1 never closes its end: it is gone only when the machine goes down.
      if (n == 0) stop_ = true;
      if (n <= 0) break;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      const std::string_view line = std::string_view(pending_).substr(0, end);
      ++taken_;
      if (line == "stop") {
        stop_ = true;
      } else if (line.starts_with("fs ")) {
        order.add_fs_type(line.substr(3));
      } else if (line == "handover" && kmsg_ >= 0) {
        say_to_kernel_log(kmsg_);
      }
    }
  }

  // How many requests have come in.
  unsigned taken() const { return taken_; }
  // Whether process 1 asked the loader to end.
  bool stopping() const { return stop_; }

 private:
  int socket_;
  int kmsg_;
  std::string pending_;
  unsigned taken_ = 0;
  bool stop_ = false;
};


// One of these goes up for each module tried; blacklisted modules are in none of them.
struct Counts {
  int loaded = 0, present = 0, no_hardware = 0, failed = 0;
};

void report_failure(Counts& counts, const std::string& path, int errnum) {
  ++counts.failed;
  say("failed to load module " + path + ": " + os_error(errnum));
}

// EMFILE is this process's limit, ENFILE the whole system's. Either may pass once descriptors are
// closed, so such a file is tried again later instead of being reported at once.
bool out_of_descriptors(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

// The module options of the kernel command line and of the image's modprobe.d files.
struct Options {
  ModuleConfig cmdline, files;
};

Options read_module_options() {
  Options options;
  options.cmdline = module_config_from_cmdline(read_file("/proc/cmdline").value_or(""));
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(kModprobeDir)) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 5 && name.ends_with(".conf")) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = std::string(kModprobeDir) + "/" + name;
    if (const auto text = read_file(path)) {
      merge_module_config(options.files, parse_modprobe_conf(*text));
    } else {
      say("cannot read " + path + ": " + os_error(errno));
    }
  }
  return options;
}

// The modules that load whatever the hardware: those the image names in modules.always, those
// the kernel command line gives parameters to, and those rd.modules-load= names.
void want_named_modules(LoadOrder& order, const Options& options) {
  const std::string always = read_file(kModulesAlwaysPath).value_or("");
  for (const auto name : split_at(always, " \t\r\n")) order.add_module(name);
  for (const auto& [name, params] : options.cmdline.options) order.add_module(name);
  std::vector<std::string> unknown;
  for (const auto& name : options.cmdline.load) {
    if (!order.add_module(name)) unknown.push_back(name);
  }
  if (!unknown.empty()) say("warning: rd.modules-load= names modules this image does not have: " + join(unknown, ", "));
}

// The loader's whole life. `socket` leads to process 1, or is -1 when the loader runs in it.
void run_loader(const std::string& list_path, int socket) {
  const int kmsg = socket < 0 ? -1 : ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  const std::string list_text = [&] {
    auto text = read_file(list_path);
    if (!text) say("no " + list_path + " (" + os_error(errno) + "): loading no modules");
    return text.value_or("");
  }();
  const auto paths = parse_modules_load(list_text);
  const Options options = read_module_options();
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
  ModuleConfig blacklist_from;
  merge_module_config(blacklist_from, options.files);
  merge_module_config(blacklist_from, options.cmdline);
  const std::vector<bool> kept_out = kept_out_by_blacklist(items, blacklist_from.blacklist);
  // Before sysfs is read, so that no device goes unseen between the two.
  DeviceEvents events;
  LoadOrder order(std::move(items));
  if (socket < 0) {
    // Loading in process 1, before the root is even looked for: all of it, as nothing can ask.
    for (size_t i = 0; i < paths.size(); ++i) order.add_module(order.item(i).name);
  }
  want_named_modules(order, options);
  // An image whose every module is named (one made for its host) has nothing for devices to ask.
  if (!order.all_wanted()) scan_devices(order);
  std::vector<std::string> blacklisted, without_hardware;
  size_t unheld = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (kept_out[i]) {
      if (fds[i] >= 0) ::close(fds[i]);
      fds[i] = -1;
      blacklisted.push_back(order.item(i).name);
      order.mark_done(i);
      tell(socket, "done " + order.item(i).name + " " + std::to_string(kKeptOut));
      continue;
    }
    if (fds[i] >= 0) continue;
    if (out_of_descriptors(open_errors[i])) {
      ++unheld;  // opened when its turn comes
    } else {
      report_failure(counts, paths[i], open_errors[i]);
      order.mark_done(i);
      tell(socket, "done " + order.item(i).name + " " + std::to_string(open_errors[i]));
    }
  }
  if (!blacklisted.empty()) say("blacklisted, not loading: " + join(blacklisted, ", "));

  Requests requests(socket, kmsg);
  // Whether the loader has said it is idle since it last loaded a module, and with how many
  // requests taken in.
  bool said_idle = false;
  unsigned idle_at = 0;
  for (;;) {
    requests.take(order);
    if (requests.stopping()) {
      // The modules named for loading still load before the switch; what devices asked for and
      // is not in yet is the real system's.
      order.drop_unnamed();
    } else if (!order.all_wanted()) {
      events.take(order);
    }
    const auto next = order.next();
    if (!next && requests.stopping()) break;
    if (!next) {
      if (socket < 0) break;
      if (!said_idle || idle_at != requests.taken()) {
        said_idle = true;
        idle_at = requests.taken();
        tell(socket, "idle " + std::to_string(idle_at));
      }
      // Until process 1 asks for more or a device appears; without the kernel's announcements,
      // sysfs is read again now and then.
      const bool devices_matter = !order.all_wanted();
      pollfd waits[2] = {{socket, POLLIN, 0}, {events.fd(), POLLIN, 0}};
      ::poll(waits, devices_matter && events.fd() >= 0 ? 2 : 1, devices_matter && events.fd() < 0 ? 100 : -1);
      continue;
    }
    said_idle = false;
    const size_t i = *next;
    const std::string& name = order.item(i).name;
    if (fds[i] < 0) {
      --unheld;
      open_errors[i] = 0;
      fds[i] = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    }
    tell(socket, "loading " + name);
    const std::string params = module_parameters(options.cmdline, options.files, name);
    const int status = fds[i] < 0 ? -1 : static_cast<int>(::syscall(SYS_finit_module, fds[i], params.c_str(), 0));
    const int saved = status == 0 ? 0 : errno;
    if (fds[i] >= 0) ::close(fds[i]);
    if (status == 0) {
      ++counts.loaded;
    } else if (fds[i] >= 0 && saved == EEXIST) {
      ++counts.present;
    } else if (fds[i] >= 0 && (saved == ENODEV || (saved == ENOENT && needs_absent_bus(order.item(i), without_hardware)))) {
      // The module's probe found no device of its kind (a CPU feature, a controller), or it
      // drives devices of a bus that is not there (a Hyper-V disk outside Hyper-V: its bus
      // module found no hardware, so its symbols are missing): not a fault.
      ++counts.no_hardware;
      without_hardware.push_back(name);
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
    tell(socket, "done " + name + " " + std::to_string(saved));
  }
  if (!without_hardware.empty()) note("no hardware for " + join(without_hardware, ", "));
  // Whatever is not loaded by now, the real system's udev loads from its own modules if it finds
  // a use for it.
  std::vector<std::string> left;
  for (size_t i = 0; i < order.size(); ++i) {
    if (!order.done(i)) left.push_back(order.item(i).name);
  }
  if (!left.empty()) note("left to the real system: " + join(left, ", "));
  note("modules: " + std::to_string(counts.loaded) + " loaded, " + std::to_string(left.size()) +
      " left to the real system, " + std::to_string(counts.present) + " already present, " +
      std::to_string(counts.no_hardware) + " without hardware, " + std::to_string(counts.failed) + " failed");
}

}  // namespace

ModuleLoader::ModuleLoader(const std::string& list_path) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sockets[0]);
      ::prctl(PR_SET_NAME, "tovrel-modules");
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
  finished_ = true;
}

void ModuleLoader::send(const std::string& line) {
  if (socket_ < 0) return;
  // Until the loader says it has taken this in, it may have more to load.
  if (::send(socket_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    ++requests_;
    idle_ = false;
  }
}

void ModuleLoader::prefer_fs_types(const std::vector<std::string>& types) {
  for (const auto& type : types) {
    // A newline inside a type would end the request early and make the rest a line of its own, so
    // such a type is not sent.
    if (!type.empty() && type.find('\n') == std::string::npos) send("fs " + type);
  }
}


void ModuleLoader::hand_over() { send("handover"); }

void ModuleLoader::stop() { send("stop"); }

// `name` must be written as module_name_of_path gives it. Nothing means no failure is known: the
// module may be loaded, kept out, without hardware or not reached yet.
std::optional<int> ModuleLoader::failure_of(const std::string& name) const {
  const auto it = failures_.find(name);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void ModuleLoader::wait(std::chrono::milliseconds timeout) {
  // With no loader to listen to, the pause still takes its time, so a caller that waits in a loop
  // does not spin.
  if (finished_) {
    const timespec pause{0, std::chrono::nanoseconds(timeout).count()};
    ::nanosleep(&pause, nullptr);
    return;
  }
  pollfd p{socket_, POLLIN, 0};
  // poll also wakes when the far end closes; the read then gives 0 and leads to ended(). News
  // makes the wait return early.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) take_news(false);
}

void ModuleLoader::take_news(bool block) {
  char buffer[1024];
  const ssize_t n = ::recv(socket_, buffer, sizeof buffer, block ? 0 : MSG_DONTWAIT);
  if (n < 0) {
    // A signal or an empty socket is no end: the caller looks again. Other errors count as the
    // loader being gone.
    if (errno != EINTR && errno != EAGAIN) ended();
    return;
  }
  if (n == 0) return ended();
  // The stream keeps no line boundaries: "done ex" and "t4 0\n" may come in two reads and are
  // joined here.
  pending_.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    take_line(std::string_view(pending_).substr(start, end - start));
  }
  // Erased once after the loop, which leaves the views passed to take_line valid and keeps an
  // unfinished last line.
  pending_.erase(0, start);
}

void ModuleLoader::take_line(std::string_view line) {
  if (line.starts_with("idle ")) {
    idle_ = std::string(line.substr(5)) == std::to_string(requests_);
  } else if (line.starts_with("loading ")) {
    idle_ = false;
    loading_ = Loading{std::string(line.substr(8)), Clock::now()};
  } else if (line.starts_with("done ")) {
    ++progress_;
    loading_.reset();
    const std::string_view rest = line.substr(5);
    const size_t space = rest.rfind(' ');
    if (space == std::string_view::npos) return;
    dealt_with_.emplace(rest.substr(0, space));
    const int error = std::atoi(std::string(rest.substr(space + 1)).c_str());
    if (error > 0 && error != EEXIST && error != ENODEV) failures_.emplace(rest.substr(0, space), error);
  }
}

void ModuleLoader::ended() {
  finished_ = true;
  ::close(socket_);
  socket_ = -1;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return;
  const std::string during = loading_ ? " while loading " + loading_->module : "";
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    trouble_ = "the module loader was killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")" +
               during + ": the modules after it were not loaded";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    trouble_ = "the module loader ended with status " + std::to_string(WEXITSTATUS(status)) + during;
  }
  if (!trouble_.empty()) say(trouble_);
}

}  // namespace tovrel::init
