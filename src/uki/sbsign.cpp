#include "uki/sbsign.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/files.h"
#include "support/removed_on_signal.h"
#include "formats/text.h"

extern char** environ;

namespace tovrel {

std::optional<std::filesystem::path> find_sbsign() {
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto dir : split_at(search, ":")) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "sbsign";
    if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<void> sbsign(const std::filesystem::path& program, const std::filesystem::path& key,
                    const std::filesystem::path& cert, int input_fd, int output_fd) {
  // Above the descriptors the child's 0 to 4 become, so that no dup2 below overwrites another's source.
  const int input = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 10);
  const int output = input < 0 ? -1 : ::fcntl(output_fd, F_DUPFD_CLOEXEC, 10);
  if (output < 0) {
    const int saved = errno;
    if (input >= 0) ::close(input);
    return fail_os("failed to run sbsign", saved);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(input);
    ::close(output);
    return fail_os("failed to run sbsign", saved);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, input, 3);
  posix_spawn_file_actions_adddup2(&actions, output, 4);
  std::vector<std::string> args = {program.native(), "--key", key.native(), "--cert", cert.native(),
                                   "--output", "/dev/fd/4", "/dev/fd/3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ::close(input);
  ::close(output);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail_os("failed to run " + shown(program), spawned);
  }
  std::optional<ChildEndedOnSignal> ended(std::in_place, pid);
  auto said = read_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_os("failed to wait for sbsign", errno);
  }
  ended.reset();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string last;
  if (said) {
    for (const auto line : split_at(*said, "\n")) {
      if (!trim_white_space(line).empty()) last = std::string(trim_white_space(line));
    }
  }
  const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
  return fail("sbsign failed (" + how + ")" + (last.empty() ? "" : ": " + lossy_utf8(last)));
}

}  // namespace tovrel
