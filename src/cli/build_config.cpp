#include "cli/build_config.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/text.h"

extern char** environ;

namespace tovrel {
namespace {

// Runs `uname -r` from the search path: standard input from /dev/null, standard error discarded.
std::optional<std::string> uname_release() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "uname", arg1[] = "-r";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "uname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::string(trim_white_space(lossy_utf8(output)));
}

}  // namespace

std::string resolve_kernel_version(const Cli& cli, const HostRoot& host) {
  if (cli.kernel_version) return *cli.kernel_version;
  if (auto text = host.read_file("/proc/sys/kernel/osrelease"); text && is_valid_utf8(*text)) {
    return std::string(trim_white_space(*text));
  }
  if (auto release = uname_release()) return *release;
  return "unknown";
}

Result<void> check_kernel_version(std::string_view version) {
  if (version.empty()) return fail("the kernel version is empty");
  if (version.find('/') != std::string_view::npos) {
    return fail("kernel version " + shown(version) + " contains '/', which its module directory's and its image's "
                "names cannot hold");
  }
  return {};
}

Result<BuildConfig> make_build_config(Cli cli, const HostRoot& host, const BuildEnvironment& env) {
  std::string kernel_version = resolve_kernel_version(cli, host);
  if (auto r = check_kernel_version(kernel_version); !r) return fail(std::move(r.error()));
  // TOVREL_CONFIG names the one file to read, without the drop-ins.
  auto settings = env.config_file ? load_config_file(*env.config_file) : load_host_config(host);
  if (!settings) return fail(std::move(settings.error()));
  std::filesystem::path module_dir = "/lib/modules/" + kernel_version;
  if (!host.is_directory(module_dir)) return fail("kernel modules directory not found: " + shown(module_dir));
  return BuildConfig{std::move(cli),
                     std::move(kernel_version),
                     std::move(module_dir),
                     settings->backend.value_or(Backend::Toybox),
                     host,
                     std::move(settings->programs),
                     std::move(settings->files),
                     std::move(settings->storage),
                     settings->microcode,
                     settings->rescue_shell,
                     std::move(settings->keymap),
                     std::move(settings->luks_tokens),
                     env.backend_dir ? std::optional<std::filesystem::path>(*env.backend_dir) : std::nullopt};
}

}  // namespace tovrel
