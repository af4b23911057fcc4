#pragma once
// tovrel-unlock: what a remote-unlock login runs (root's shell and its keys' command= in the
// image; a link to /init). It connects to the init's socket and answers the prompts the init sends
// with lines typed at the login, as the console's prompt does; asked for "shell"
// (`ssh root@<host> shell`), it starts /bin/sh instead, when the rescue shell is allowed.

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::init {

// Whether `argv0` names the unlock program: "tovrel-unlock", a path ending in it, or either
// with a login's leading '-'.
bool is_unlock_program(std::string_view argv0);

// What a login's command (SSH_ORIGINAL_COMMAND; none for a login without one) asks for.
enum class LoginRequest { Prompt, Shell, Other };
LoginRequest login_request(const char* command);

// The session with the init over `socket`: the init's lines written to `out` (each after
// "tovrel-init: "), its prompts asked on `in` (echo off on a terminal; a pipe is read as it is),
// each answer sent back, Ctrl-D (the end of input) too. A prompt still open when the init says
// anything else goes away. Returns 0 once the init ends the session, or closes it.
int unlock_session(int socket, int in, int out);

// The program: argv[0] was is_unlock_program's. Returns its exit status; 1 when the init is not
// listening (the boot is past its prompts), or a shell could not start.
int run_unlock_program();

}  // namespace tovrel::init
