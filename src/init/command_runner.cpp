/*
 * Runs a program of the image and waits for it to end. has() and run() look it up in the same way,
 * so they agree on what is there. run() forks, feeds the optional input through a pipe, and then
 * turns the wait status into an exit status or an error.
 */
#include "init/command_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "formats/image_layout.h"

namespace tovrel::init {
namespace {

// The programs see no udev: libdevmapper makes the device nodes itself.
char kPathEnv[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kNoUdevEnv[] = "DM_DISABLE_UDEV=1";
char kNoFdWarningsEnv[] = "LVM_SUPPRESS_FD_WARNINGS=1";

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : kProgramDirs) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace

bool ImageCommandRunner::has(const std::string& program) const { return find_program(program).has_value(); }

Result<int> ImageCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                    std::optional<std::string_view> input) {
  const auto path = find_program(program);
  if (!path) return fail(program + " is not in this image");
  int fds[2] = {-1, -1};
  // With O_CLOEXEC the program does not inherit the pipe's write end; if it did, it would never
  // see the end of its own input. The copy that dup2 makes on standard input stays open.
  if (input && ::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::os(errno).context("failed to make a pipe for " + program));
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change or go away before execve.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* envp[] = {kPathEnv, kNoUdevEnv, kNoFdWarningsEnv, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (input) ::dup2(fds[0], STDIN_FILENO);
    ::execve(path->c_str(), argv.data(), envp);
    // _exit skips the exit handlers and buffered output copied from the parent. The status 127 is
    // how the parent learns that execve failed.
    _exit(127);
  }
  // Saved at once, because the close() calls below may overwrite fork's errno.
  const int fork_errno = errno;
  if (input) {
    ::close(fds[0]);
    if (pid > 0) {
      std::string_view rest = *input;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A failed write only ends the feeding; the program's exit status still decides the
        // result.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(fds[1]);
  }
  if (pid < 0) return fail(Error::os(fork_errno).context("failed to start " + *path));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::os(errno).context("failed to wait for " + *path));
  }
  if (WIFSIGNALED(status)) return fail(*path + " was killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return fail(*path + " could not be run");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace tovrel::init
