#include "init/unlock_program.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "formats/error.h"
#include "formats/image_layout.h"
#include "formats/text.h"
#include "init/failure_policy.h"
#include "init/passphrase.h"
#include "init/read_file.h"
#include "init/unlock_channel.h"

namespace tovrel::init {
namespace {

constexpr const char* kShell = "/bin/sh";

void tell(int out, std::string_view line) { write_all(out, "tovrel-unlock: " + std::string(line) + "\n"); }

// Why this login gets no shell, if it gets none: the rescue shell's rules at the console.
std::optional<std::string> shell_refused() {
  errno = 0;
  const auto line = read_first_line(kRescueShellPath);
  const bool image_allows = image_allows_shell(line, line ? 0 : errno);
  const FailurePolicy policy = parse_failure_policy(read_file("/proc/cmdline").value_or(""), image_allows);
  if (!policy.shell) return "the rescue shell is turned off (" + policy.shell_off_reason + ")";
  if (::access(kShell, X_OK) != 0) return std::string("no ") + kShell + " in this image";
  return std::nullopt;
}

// The answer as a frame, built in a Secret so that the passphrase is in no other buffer.
bool send_answer(int socket, const Secret& answer) {
  Secret bytes;
  bytes.push(kLineFrame);
  for (const char c : answer.view()) bytes.push(c);
  if (!bytes.push('\n')) return false;
  std::string_view rest = bytes.view();
  while (!rest.empty()) {
    const ssize_t n = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool is_unlock_program(std::string_view argv0) {
  if (argv0.starts_with('-')) argv0.remove_prefix(1);
  const size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return argv0 == "tovrel-unlock";
}

LoginRequest login_request(const char* command) {
  const std::string_view asked = command ? trim_white_space(command) : std::string_view();
  if (asked.empty()) return LoginRequest::Prompt;
  if (asked == "shell" || asked == "sh") return LoginRequest::Shell;
  return LoginRequest::Other;
}

int unlock_session(int socket, int in, int out) {
  FrameReader reader;
  std::optional<TerminalPrompt> prompt;
  bool input_open = true;
  const bool terminal = ::isatty(in) == 1;
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {in, static_cast<short>(prompt && input_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (prompt && fds[1].revents != 0) {
      Secret answer;
      if (const auto got = prompt->read(answer)) {
        prompt.reset();
        if (*got == Answer::Line) {
          if (!send_answer(socket, answer)) return 1;
        } else {
          // Ctrl-D on a terminal ends no more than this answer; a pipe's end is for good.
          if (*got == Answer::ReadFailed || !terminal) input_open = false;
          if (!send_frame(socket, frame(kEndOfInputFrame, ""))) return 1;
        }
      }
    }
    if (fds[0].revents == 0) continue;
    char bytes[256];
    const ssize_t n = ::read(socket, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (prompt) prompt->give_up();
      tell(out, "the init closed the connection");
      return 0;
    }
    for (ssize_t k = 0; k < n; ++k) {
      if (!reader.take(bytes[k])) continue;
      if (prompt) prompt->give_up();
      prompt.reset();
      const std::string text(reader.text());
      if (reader.kind() == kPromptFrame) {
        if (!input_open) {
          tell(out, "no more input to answer \"" + escaped(text) + "\" with");
          return 1;
        }
        prompt.emplace(in, out, text, true);
        if (!prompt->asking()) {
          prompt.reset();
          tell(out, "echo cannot be turned off here, so no passphrase is asked: log in with a terminal (ssh -t) or answer from a pipe");
          return 1;
        }
      } else if (reader.kind() == kMessageFrame || reader.kind() == kEndFrame) {
        write_all(out, "tovrel-init: " + text + "\n");
        if (reader.kind() == kEndFrame) return 0;
      }
    }
  }
}

int run_unlock_program() {
  const char* command = std::getenv("SSH_ORIGINAL_COMMAND");
  const LoginRequest request = login_request(command);
  const auto refused = shell_refused();
  if (request == LoginRequest::Shell) {
    if (!refused) {
      tell(STDOUT_FILENO, std::string("starting ") + kShell + "; the boot goes on waiting for its passphrase meanwhile");
      ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
      ::execl(kShell, "sh", "-i", static_cast<char*>(nullptr));
      tell(STDOUT_FILENO, std::string("failed to start ") + kShell + ": " + Error::os(errno).message());
      return 1;
    }
    tell(STDOUT_FILENO, "no shell: " + *refused + "; this login answers the passphrase prompt only");
  } else if (request == LoginRequest::Other) {
    tell(STDOUT_FILENO, "not running '" + escaped(trim_white_space(command)) +
                            "': this login answers the passphrase prompt" +
                            (refused ? "" : " ('shell' asks for a shell)"));
  }
  const int fd = connect_to(kUnlockSocketPath);
  if (fd < 0) {
    tell(STDOUT_FILENO, "nothing asks a passphrase any more (the boot is past its encrypted devices): " +
                            Error::os(errno).message());
    return 1;
  }
  return unlock_session(fd, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tovrel::init
