#include "support/qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tovrel::testing {

Boot run_qemu(const std::vector<std::string>& command, std::chrono::seconds limit,
              const std::vector<std::string>& stop_at) {
  std::vector<std::string> argv = command;
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  Boot result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    result.console = "cannot start qemu-system-x86_64";
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto seen = [&] {
    for (const auto& text : stop_at) {
      const size_t at = result.console.find(text);
      if (at != std::string::npos && result.console.find('\n', at) != std::string::npos) return true;
    }
    return false;
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.powered_off = true;
      break;
    }
    // The console's tty turns each line feed into CR LF; keep the LF alone.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') result.console += buffer[i];
    }
    if (seen()) break;
  }
  ::close(out[0]);
  if (!result.powered_off) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace tovrel::testing
