/*
 * Runs an SSH server during boot so that the passphrase can also be given over the network.
 * start_remote_unlock reads the port from a file, opens a listening socket for the unlock program
 * and then forks dropbear; the caller gets that socket from remote_unlock_listener. The process
 * and descriptor are kept in one static Server, which stop_remote_unlock uses to end the server,
 * kill leftover login processes and remove the socket and pid file.
 */
#include "init/remote_unlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "formats/error.h"
#include "formats/image_layout.h"
#include "formats/text.h"
#include "init/console.h"
#include "init/read_file.h"
#include "init/unlock_channel.h"

namespace tovrel::init {
namespace {

constexpr const char* kPtsDir = "/dev/pts";
constexpr const char* kPidFile = "/run/tovrel/dropbear.pid";

// What stop_remote_unlock has to undo. -1 means no process or no descriptor, and pts_mounted is
// true only if the mount made here succeeded.
struct Server {
  pid_t dropbear = -1;
  int listener = -1;
  bool pts_mounted = false;
};
Server server;

std::string os_error(int errnum) { return Error::os(errnum).message(); }

// Returns the child's pid, or -1 with errno set when fork fails. The child makes itself leader of
// a new process group, so that a signal to the negated pid reaches the server and the children
// still in its group.
pid_t start_dropbear(int port) {
  const std::string port_text = std::to_string(port);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDWR);
  const int log = ::open("/dev/kmsg", O_WRONLY);
  ::dup2(null, STDIN_FILENO);
  ::dup2(log >= 0 ? log : null, STDOUT_FILENO);
  ::dup2(log >= 0 ? log : null, STDERR_FILENO);
  // -F: in the foreground, so that this is its process; -E: messages to standard error; -s: no
  // passwords; -j, -k: no forwarding.
  const char* args[] = {"dropbear", "-F", "-E", "-s", "-j", "-k", "-p", port_text.c_str(), "-r", kImageHostKeyPath,
                        "-P", kPidFile, nullptr};
  ::execv(kDropbearPath, const_cast<char* const*>(args));
  // Reached only when execv fails. _exit ends the child without running the exit handlers or
  // flushing the stdio buffers it copied from the init.
  _exit(127);
}

// The processes left of a login: its unlock program and a dropbear that outlived its parent.
std::vector<pid_t> login_processes() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // atoi gives 0 for entries that are not numbers, such as "meminfo", and pid 1 must never be
    // put on a list of processes to kill.
    if (pid <= 1) continue;
    // A process may end between the listing and this read; its empty command line then matches
    // neither name.
    const std::string args = read_file("/proc/" + std::string(entry->d_name) + "/cmdline").value_or("");
    // The arguments in cmdline are separated by NUL bytes, so the C string stops after the first
    // one. A leading '-', the mark of a login shell, and the directories are then cut:
    // "/usr/sbin/dropbear" becomes "dropbear".
    std::string_view first(args.c_str());
    if (first.starts_with('-')) first.remove_prefix(1);
    const auto name = first.substr(first.rfind('/') == std::string_view::npos ? 0 : first.rfind('/') + 1);
    if (name == "tovrel-unlock" || name == "dropbear") found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

// Accepts exactly two words, "ssh" and a decimal port. The limit of five digits keeps the sum at
// 99999 or below, so it cannot overflow before the range check: "ssh 2222" goes through 2, 22, 222
// and 2222, while "ssh 70000" is refused at the end.
std::optional<int> remote_unlock_port(std::string_view text) {
  const auto words = split_white_space(text);
  if (words.size() != 2 || words[0] != "ssh" || words[1].empty() || words[1].size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : words[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

void start_remote_unlock(bool network_up) {
  // Only the first call does anything: a later one returns at once, even if the first found no
  // file or no network.
  static bool started = false;
  if (started) return;
  started = true;
  const auto text = read_file(kRemoteUnlockPath);
  if (!text) return;
  const auto port = remote_unlock_port(*text);
  if (!port) {
    say(std::string("warning: ") + kRemoteUnlockPath + " says '" + escaped(trim_white_space(*text)) +
        "', not ssh <port>: no remote unlock");
    return;
  }
  if (!network_up) {
    say("warning: no remote unlock: no network interface has an address (ip= on the kernel command line, or a DHCP "
        "lease); the passphrase is asked on the console alone");
    return;
  }
  ::mkdir(kPtsDir, 0755);
  server.pts_mounted = ::mount("devpts", kPtsDir, "devpts", MS_NOSUID | MS_NOEXEC, "mode=0620,ptmxmode=0666") == 0;
  ::mkdir(kUnlockSocketDir, 0700);
  // The socket listens before the server starts, so a login that comes at once already finds it.
  server.listener = listen_on(kUnlockSocketPath);
  if (server.listener < 0) {
    say(std::string("warning: no remote unlock: cannot listen on ") + kUnlockSocketPath + ": " + os_error(errno));
    return;
  }
  server.dropbear = start_dropbear(*port);
  if (server.dropbear < 0) {
    say(std::string("warning: no remote unlock: cannot start ") + kDropbearPath + ": " + os_error(errno));
    ::close(server.listener);
    server.listener = -1;
    return;
  }
  note("remote unlock: SSH server on port " + std::to_string(*port) + " (ssh -p " + std::to_string(*port) +
       " root@<this machine>)");
}

int remote_unlock_listener() { return server.listener; }

void stop_remote_unlock() {
  // Makes a call without a running server, or a second call, do nothing.
  if (server.dropbear <= 0 && server.listener < 0) return;
  if (server.listener >= 0) ::close(server.listener);
  server.listener = -1;
  if (server.dropbear > 0) {
    ::kill(-server.dropbear, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG waitpid returns 0 while the server still runs, so the loop looks every 10 ms
      // for up to one second.
      ended = ::waitpid(server.dropbear, nullptr, WNOHANG) == server.dropbear;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-server.dropbear, SIGKILL);
    // After SIGKILL this wait is short and reaps the server; if the loop already reaped it, there
    // is no child left to wait for.
    if (!ended) ::waitpid(server.dropbear, nullptr, 0);
    server.dropbear = -1;
  }
  // A login's unlock program or shell runs in a session of its own, beyond the process group.
  for (const pid_t pid : login_processes()) ::kill(pid, SIGKILL);
  ::unlink(kUnlockSocketPath);
  ::unlink(kPidFile);
  // A directory that is already gone counts as clean; one that still holds an entry makes rmdir
  // fail and leads to the warning below.
  const bool run_clean = ::rmdir(kUnlockSocketDir) == 0 || errno == ENOENT;
  // MNT_DETACH takes the mount out of the tree even while something still has a terminal open
  // there.
  if (server.pts_mounted) ::umount2(kPtsDir, MNT_DETACH);
  server.pts_mounted = false;
  if (run_clean) {
    note("remote unlock: stopped the SSH server: no process of it left, nothing of it in /run");
  } else {
    say(std::string("warning: remote unlock: stopped the SSH server, but ") + kUnlockSocketDir + " is not empty");
  }
}

}  // namespace tovrel::init
