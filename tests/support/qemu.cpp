#include "support/qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace tovrel::testing {

std::vector<std::string> scratch_drive(const std::filesystem::path& file, const std::string& options) {
  return {"-drive", "file=" + file.string() + ",format=raw,snapshot=on,cache=unsafe," + options};
}

Boot run_qemu(const std::vector<std::string>& command, std::chrono::seconds limit,
              const std::vector<std::string>& stop_at, const std::vector<Reply>& replies,
              const std::function<bool(const std::string& console)>& done) {
  std::vector<std::string> argv = command;
  // With several vCPUs on threads of their own (QEMU's multi-threaded TCG), a vCPU now and then runs
  // an int3 that the kernel's live text patching has already taken back, and the guest dies of an
  // "int3: 0000" oops, whatever it boots (bench/oops-boots): such guests get one TCG thread for all
  // their vCPUs, unless the command chooses its accelerator itself.
  const auto given = [&](const char* option) { return std::find(argv.begin(), argv.end(), option) != argv.end(); };
  if (given("-smp") && !given("-accel")) argv.insert(argv.begin() + 1, {"-accel", "tcg,thread=single"});
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  Boot result;
  // A guest gone before its reply is typed must not end the test with SIGPIPE.
  if (!replies.empty()) ::signal(SIGPIPE, SIG_IGN);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  int in[2] = {-1, -1};
  if (!replies.empty() && ::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (replies.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (spawned != 0) {
    ::close(out[0]);
    if (in[1] >= 0) ::close(in[1]);
    result.console = "cannot start qemu-system-x86_64";
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t answered = 0, typed_from = 0;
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
    if (::poll(&p, 1, 100) <= 0) {
      if (done && done(result.console)) break;
      continue;
    }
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
    // Each prompt shown since the last reply gets the next one.
    while (answered < replies.size()) {
      const size_t at = result.console.find(replies[answered].prompt, typed_from);
      if (at == std::string::npos) break;
      typed_from = at + replies[answered].prompt.size();
      const std::string line = replies[answered].line + replies[answered].ending;
      ++answered;
      if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    if (seen() || (done && done(result.console))) break;
  }
  ::close(out[0]);
  if (in[1] >= 0) ::close(in[1]);
  if (!result.powered_off) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace tovrel::testing
