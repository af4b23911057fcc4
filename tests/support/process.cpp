/*
 * Starts child programs with posix_spawn, waits for them, and hands back exit status and both
 * outputs, which the child writes to files in a temporary directory. Everything here that runs a
 * program goes through run_command. run_tovrel only composes a shell script that sets up mounts,
 * then gives it to unshare, so the mounts vanish with the private namespace.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_tree.h"

extern char** environ;

namespace tovrel::testing {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RunResult run_command(const std::vector<std::string>& argv, const fs::path& cwd,
                      const std::map<std::string, std::optional<std::string>>& env) {
  // The child writes to files, not pipes, so it can fill both outputs while this process just
  // waits. The tree lives until return, after both files are read.
  TempTree capture;
  const fs::path out_path = capture.path("out"), err_path = capture.path("err");

  // A map keeps one value for each name, so an entry of `env` replaces the inherited one.
  // Splitting at the first '=' leaves later ones in the value.
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value) {
      environment[key] = *value;
    } else {
      environment.erase(key);
    }
  }
  // The tools used as oracles (cryptsetup, lvmconfig, mdadm...) live in the sbin directories,
  // which a user who is not root has no need of on the search path.
  if (!env.contains("PATH")) {
    std::string& path = environment["PATH"];
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
      // The added colons make only whole entries match: "/usr/bin:/usr/sbin" has no ":/sbin:", so
      // it becomes "/usr/bin:/usr/sbin:/sbin".
      if ((":" + path + ":").find(std::string(":") + dir + ":") == std::string::npos) {
        path += (path.empty() ? "" : ":") + std::string(dir);
      }
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
  // These pointers aim into env_strings, which must not change from here until the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  // Searched along the child's search path, not this process's.
  if (!args.empty() && args[0].find('/') == std::string::npos) {
    // With PATH removed by `env` the list is empty, args[0] stays bare, and posix_spawnp searches
    // this process's path.
    std::string_view dirs = environment["PATH"];
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / args[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        args[0] = candidate.string();
        break;
      }
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
  }
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // The actions run in the child in the order added, so the outputs are opened before the
  // directory changes, and a relative program path containing a slash is resolved in `cwd`.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  RunResult result;
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    // No child exists to wait for; status keeps its initial -1.
    result.err = "cannot start " + argv[0];
    return result;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, as a shell reports it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

std::optional<std::string> namespace_unavailable_reason() {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  for (const char* mount_point : {"/lib/modules", "/usr/share/tovrel", "/lib/firmware", "/boot"}) {
    if (!fs::is_directory(mount_point)) return std::string(mount_point) + " is missing (run scripts/setup)";
  }
  // Being root is not enough in some containers, so a real attempt decides.
  if (run_command({"unshare", "-m", "true"}).status != 0) return "unshare -m is not permitted here";
  return std::nullopt;
}

std::expected<StockModules, std::string> stock_modules() {
  const char* fixtures = std::getenv("TOVREL_KERNEL_FIXTURES");
  if (!fixtures || !*fixtures) return std::unexpected("TOVREL_KERNEL_FIXTURES is not set (see tests/e2e/prepare-kernel-fixtures)");
  StockModules modules{fs::path(fixtures) / "plain/lib/modules", ""};
  // Reading with >> drops the trailing newline; a missing file leaves the version empty, which the
  // next line catches.
  std::ifstream(fs::path(fixtures) / "kver") >> modules.version;
  if (modules.version.empty()) return std::unexpected(std::string(fixtures) + "/kver is missing: run tests/e2e/prepare-kernel-fixtures again");
  return modules;
}

RunResult run_tovrel(const HostBinds& binds, const fs::path& cwd, const std::vector<std::string>& args,
                     std::map<std::string, std::optional<std::string>> env) {
  // The script binds each fixture over its host path, /proc last since mount itself reads it.
  std::string script = "set -e\n";
  const auto bind = [&](const std::optional<fs::path>& from, const char* to) {
    if (from) script += "mount --bind '" + from->string() + "' " + to + "\n";
  };
  const auto bind_or_empty = [&](const std::optional<fs::path>& from, const char* to) {
    if (from) {
      bind(from, to);
    } else {
      script += "mount -t tmpfs -o size=16k,mode=0755 tmpfs " + std::string(to) + "\n";
    }
  };
  bind(binds.lib_modules, "/lib/modules");
  bind_or_empty(binds.firmware, "/lib/firmware");
  bind_or_empty(binds.boot, "/boot");
  bind(binds.share_tovrel, "/usr/share/tovrel");
  // The leftmost lowerdir wins. This must precede the /etc/lvm bind, which the overlay would
  // otherwise cover.
  if (binds.etc) script += "mount -t overlay overlay -o 'lowerdir=" + binds.etc->string() + ":/etc' /etc\n";
  bind(binds.sys, "/sys");
  bind(binds.etc_lvm, "/etc/lvm");
  bind(binds.proc, "/proc");
  // The cd enters the directory again by name, now through the new mounts. Under set -e a failed
  // mount or `before` ends the script without running the binary; set +e lets `after` run even
  // when the binary fails.
  script += "cd \"$PWD\"\n" + binds.before + "\nset +e\n\"$@\"\nstatus=$?\n" + binds.after + "\nexit $status\n";
  // The second "sh" becomes $0, and the binary with its arguments becomes "$@", so arguments need
  // no quoting.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                   TOVREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // An entry in `env` without a value counts as set too: it removes the variable instead of
  // getting this default.
  env.try_emplace("TOVREL_CONFIG", (cwd / "no-such-tovrel.conf").string());
  return run_command(argv, cwd, env);
}

std::optional<std::string> zstd_decompress(const fs::path& file) {
  RunResult r = run_command({"zstd", "-q", "-dc", file.string()});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

}  // namespace tovrel::testing
