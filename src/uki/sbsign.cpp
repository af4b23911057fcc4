/*
 * Finds the sbsign program and runs it as a child process without a shell. Both of the child's
 * output streams go into one pipe, which is read to its end before the child is waited for; the
 * exit status decides success, and the collected text serves only to explain a failure.
 */
#include "uki/sbsign.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/files.h"
#include "support/text.h"

extern char** environ;

namespace tovrel {

std::optional<std::filesystem::path> find_sbsign() {
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto dir : split_at(search, ":")) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "sbsign";
    // Directories can carry the execute bit too, so access alone would accept one named sbsign.
    if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<void> sbsign(const std::filesystem::path& program, const std::filesystem::path& key,
                    const std::filesystem::path& cert, const std::filesystem::path& input,
                    const std::filesystem::path& output) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_os("failed to run sbsign", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> args = {program.native(), "--key", key.native(), "--cert", cert.native(),
                                   "--output", output.native(), input.native()};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail_os("failed to run " + shown(program), spawned);
  }
  // Reading comes before waitpid: a child that filled the pipe would block, and the wait would
  // never end. The parent's write end is closed by now, or end of file would never come.
  auto said = read_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_os("failed to wait for sbsign", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string last;
  if (said) {
    // Each non-blank line overwrites the one before, so the last one remains.
    for (const auto line : split_at(*said, "\n")) {
      if (!trim_white_space(line).empty()) last = std::string(trim_white_space(line));
    }
  }
  const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
  return fail("sbsign failed (" + how + ")" + (last.empty() ? "" : ": " + lossy_utf8(last)));
}

}  // namespace tovrel
