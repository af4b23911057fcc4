/*
 * Provides what a boot test needs to log in to its guest: a loopback port, the QEMU arguments that
 * forward it to the guest's port 22, and an ssh run through that forward. The same port goes to
 * forwarded_nic and run_ssh.
 */
#include "support/ssh_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrel::testing {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// port is released on return; -1 means a call failed.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::vector<std::string> forwarded_nic(int port) {
  return {"-nic", "user,model=virtio-net-pci,restrict=on,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:22"};
}

SshLogin run_ssh(int port, const std::filesystem::path& known_hosts, const std::filesystem::path& key,
                 const std::string& command, const std::string& input, bool keep_open,
                 const std::vector<std::string>& options) {
  // When the 180 s run out, timeout itself exits with 124, and that becomes the status. BatchMode
  // keeps ssh from waiting for a password.
  std::vector<std::string> argv = {"timeout", "180", "ssh", "-p", std::to_string(port), "-i", key.string(),
                                   "-o", "UserKnownHostsFile=" + known_hosts.string(), "-o", "StrictHostKeyChecking=yes",
                                   "-o", "BatchMode=yes", "-o", "ConnectTimeout=120", "-o", "IdentitiesOnly=yes", "-T"};
  // ssh keeps the first value it gets for a setting, so an -o among these can add a setting but
  // not replace one above.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("root@127.0.0.1");
  if (!command.empty()) argv.push_back(command);
  SshLogin login;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return login;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return login;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) login.output = "(input not written)\n";
  if (!keep_open) ::close(in[1]);
  char buffer[4096];
  // The read ends once ssh and its children have closed the output, which is why this process
  // closed its own write end first.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) login.output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  // Closed only after the wait, so the remote command sees no end of input while it runs.
  if (keep_open) ::close(in[1]);
  login.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return login;
}

}  // namespace tovrel::testing
