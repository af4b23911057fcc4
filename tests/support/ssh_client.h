#pragma once
// The boot tests' own SSH client (OpenSSH's ssh) for remote unlock, talking to a guest through a
// QEMU host forward on the loopback address.

#include <filesystem>
#include <string>
#include <vector>

namespace tovrel::testing {

// A port of the loopback address that nothing listens on now.
int free_loopback_port();

// "-nic user,...,hostfwd=tcp:127.0.0.1:<port>-:22": a virtio NIC on a restricted user-mode
// network whose one way in is that forward.
std::vector<std::string> forwarded_nic(int port);

struct SshLogin {
  int status = -1;      // ssh's exit status (255: it failed itself), -1 when it did not exit
  std::string output;   // its standard output and error
};

// ssh -T root@127.0.0.1 -p <port> as `key` (a private key file), the host key checked against
// `known_hosts` alone, in batch mode, given at most 180 s; `command` run when not empty, `input`
// on its standard input, which stays open until it has ended with `keep_open`.
SshLogin run_ssh(int port, const std::filesystem::path& known_hosts, const std::filesystem::path& key,
                 const std::string& command, const std::string& input, bool keep_open = false,
                 const std::vector<std::string>& options = {});

}  // namespace tovrel::testing
