#pragma once
// The SSH server of an image made with remote-unlock = ssh (etc/initramfs/remote-unlock): the
// image's dropbear, key logins only, each running the unlock program, which talks to the init
// through the socket it listens on while storage asks its passphrases (shared_prompt.h).

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::init {

// The port of etc/initramfs/remote-unlock's text ("ssh <port>"), or nothing for another text.
std::optional<int> remote_unlock_port(std::string_view text);

// Starts the server when the image asks for it and `network_up` (an interface has an address):
// /dev/pts mounted, the socket listening at /run/tovrel/unlock.sock (0600), and dropbear in a
// process group of its own, with its messages in the kernel log. Says in one line what it
// started, or why it could not. Runs once.
void start_remote_unlock(bool network_up);

// The socket the unlock programs connect to, or -1 when the server is not running.
int remote_unlock_listener();

// Before the switch: dropbear and its logins ended (TERM, then KILL after a second), the socket,
// /run/tovrel and /dev/pts gone, said in one line. Nothing when it was not started.
void stop_remote_unlock();

}  // namespace tovrel::init
