#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>

#include "support/removed_on_signal.h"

extern char** environ;

namespace tovrel {
namespace {

// Descriptors that close themselves on every path out.
class Fds {
 public:
  Fds() = default;
  ~Fds() {
    for (int& fd : fds_) close(fd);
  }
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;

  // A new slot, -1 until it is filled.
  int& add() { return fds_.emplace_back(-1); }
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  std::deque<int> fds_;
};

// A write to a pipe whose reader has gone raises SIGPIPE (even one that wrote some bytes before
// it went), which would end this program: it is blocked around the write, and one the write
// raised is taken before it is unblocked again.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec none = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

bool ProgramResult::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string ProgramResult::ending() const {
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

Result<ProgramResult> run_program(const ProgramRun& run) {
  const std::string name = run.name.empty() ? run.argv.at(0) : run.name;
  const auto failed = [&](int errnum) { return fail_os("failed to run " + name, errnum); };
  Fds fds;
  // The descriptors handed over are copied above every number the program gets, so that no
  // dup2 below overwrites the source of another.
  int highest = 2;
  for (const auto& [theirs, ours] : run.descriptors) highest = std::max(highest, theirs);
  std::vector<std::pair<int, int>> handed;
  for (const auto& [theirs, ours] : run.descriptors) {
    int& copy = fds.add();
    copy = ::fcntl(ours, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) return failed(errno);
    handed.emplace_back(theirs, copy);
  }
  int &in_read = fds.add(), &in_write = fds.add();
  int &out_read = fds.add(), &out_write = fds.add();
  int &err_read = fds.add(), &err_write = fds.add();
  const auto make_pipe = [](int& read_end, int& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = ends[0];
    write_end = ends[1];
    return true;
  };
  if (run.input && !make_pipe(in_read, in_write)) return failed(errno);
  // Our end never blocks: a program that writes while we write to it must be read meanwhile.
  if (run.input && ::fcntl(in_write, F_SETFL, O_NONBLOCK) != 0) return failed(errno);
  if (run.out == ProgramOutput::kCapture && !make_pipe(out_read, out_write)) return failed(errno);
  if (run.err == ProgramOutput::kCapture && !make_pipe(err_read, err_write)) return failed(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.input) {
    posix_spawn_file_actions_adddup2(&actions, in_read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (run.out == ProgramOutput::kCapture) posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
  if (run.out == ProgramOutput::kDiscard) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  switch (run.err) {
    case ProgramOutput::kCapture:
      posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);
      break;
    case ProgramOutput::kDiscard:
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case ProgramOutput::kToOutput:
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case ProgramOutput::kPass:
      break;
  }
  for (const auto& [theirs, copy] : handed) posix_spawn_file_actions_adddup2(&actions, copy, theirs);
  std::vector<std::string> argv_text = run.argv;
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = run.search_path
                          ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                          : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the program holds the other ends now, so that each pipe ends when it does.
  Fds::close(in_read);
  Fds::close(out_write);
  Fds::close(err_write);
  for (auto& [theirs, copy] : handed) Fds::close(copy);
  if (spawned != 0) return failed(spawned);

  std::optional<ChildEndedOnSignal> ended;
  if (run.ended_on_signal) ended.emplace(pid);
  ProgramResult result;
  std::string_view input = run.input ? std::string_view(*run.input) : std::string_view();
  if (run.input && input.empty()) Fds::close(in_write);
  struct Stream {
    int& fd;
    std::string* sink;  // none: the program's input
  };
  Stream streams[] = {{in_write, nullptr}, {out_read, &result.out}, {err_read, &result.err}};
  for (;;) {
    pollfd polled[3];
    Stream* of[3];
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (stream.fd < 0) continue;
      polled[count] = {stream.fd, static_cast<short>(stream.sink ? POLLIN : POLLOUT), 0};
      of[count++] = &stream;
    }
    if (count == 0) break;
    if (::poll(polled, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      Stream& stream = *of[i];
      if (!stream.sink) {
        // What it does not read is dropped once it closes its input.
        const ssize_t n = write_without_sigpipe(stream.fd, input.data(), input.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) input.remove_prefix(static_cast<size_t>(n));
        if (n < 0 || input.empty()) Fds::close(stream.fd);
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fds::close(stream.fd);
      } else {
        stream.sink->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  // Whatever the loop left open (poll failing for good) must not keep the program waiting.
  Fds::close(in_write);
  Fds::close(out_read);
  Fds::close(err_read);
  while (::waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) return fail_os("failed to wait for " + name, errno);
  }
  return result;
}

}  // namespace tovrel
