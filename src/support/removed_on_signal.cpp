#include "support/removed_on_signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tovrel {
namespace {

// A slot is free (0), being filled (1) or armed (2); the handler reads armed slots only, so it
// never sees a half-copied path.
struct Slot {
  std::atomic<int> state{0};
  bool directory = false;
  char path[PATH_MAX];
};

constexpr int kSlots = 8;
Slot slots[kSlots];
std::atomic<pid_t> child{-1};

// Unlinks the files of `path`, then the directory: what tovrel-uki's directory holds. Only
// system calls, since this runs in a signal handler (readdir may allocate).
void remove_directory(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    for (bool removed = true; removed;) {
      // Unlinking while reading may skip entries: read it again until a pass finds nothing.
      removed = false;
      ::lseek(fd, 0, SEEK_SET);
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          struct Entry {
            ino64_t inode;
            off64_t offset;
            unsigned short length;
            unsigned char type;
            char name[];
          };
          const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
          const char* name = entry->name;
          if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && ::unlinkat(fd, name, 0) == 0) {
            removed = true;
          }
          at += entry->length;
        }
      }
    }
    ::close(fd);
  }
  ::rmdir(path);
}

void on_signal(int signal) {
  const int saved = errno;
  const pid_t pid = child.load();
  if (pid > 0) {
    ::kill(pid, signal == SIGINT ? SIGTERM : signal);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (auto& slot : slots) {
    if (slot.state.load() != 2) continue;
    if (slot.directory) {
      remove_directory(slot.path);
    } else {
      ::unlink(slot.path);
    }
  }
  errno = saved;
  // Blocked while the handler runs, the signal ends the program as soon as it returns.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void remove_temporaries_on_signal() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old{};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal waits until the first has removed everything.
    for (const int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

RemovedOnSignal::RemovedOnSignal(const std::filesystem::path& path, Kind kind) : slot_(-1) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
    slots[i].directory = kind == Kind::kDirectory;
    std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
    slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

RemovedOnSignal::~RemovedOnSignal() {
  if (slot_ >= 0) slots[slot_].state.store(0);
}

ChildEndedOnSignal::ChildEndedOnSignal(pid_t pid) { child.store(pid); }

ChildEndedOnSignal::~ChildEndedOnSignal() { child.store(-1); }

}  // namespace tovrel
