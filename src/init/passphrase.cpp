#include "init/passphrase.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "init/read_file.h"

namespace tovrel::init {
namespace {

constexpr tcflag_t kEchoFlags = ECHO | ECHOE | ECHOK | ECHONL;

// Line mode without echo, in which CR ends a line as LF does. Whatever was typed before is
// discarded: an Enter pressed while the kernel booted is no answer to this prompt.
bool echo_off(int in, const termios& saved) {
  termios quiet = saved;
  quiet.c_lflag &= ~kEchoFlags;
  quiet.c_lflag |= ICANON;
  quiet.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
  quiet.c_iflag |= ICRNL;
  while (::tcsetattr(in, TCSAFLUSH, &quiet) != 0) {
    if (errno != EINTR) return false;
  }
  // tcsetattr succeeds when it made any of the changes: check that echo is off.
  termios now{};
  return ::tcgetattr(in, &now) == 0 && (now.c_lflag & ECHO) == 0;
}

enum class Read { Line, End, Failed };

// One line, up to a CR or LF. Byte by byte, so that nothing past the line is taken.
Read read_line(int in, Secret& secret) {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::Failed;
    if (n == 0) return Read::End;
    if (c == '\n' || c == '\r') return Read::Line;
    secret.push(c);
  }
}

}  // namespace

Secret::~Secret() { wipe(); }

bool Secret::push(char c) {
  if (size_ == kCapacity) return false;
  bytes_[size_++] = c;
  return true;
}

void Secret::wipe() {
  ::explicit_bzero(bytes_, sizeof bytes_);
  size_ = 0;
}

TerminalPrompt::TerminalPrompt(int in, int out, std::string_view prompt, bool plain)
    : in_(in), out_(out), prompt_(prompt) {
  if (::tcgetattr(in, &saved_) != 0) {
    if (!plain) return;
  } else {
    terminal_ = true;
    if (!echo_off(in, saved_)) return;
  }
  asking_ = true;
  write_all(out_, prompt_);
}

TerminalPrompt::~TerminalPrompt() {
  const int saved_errno = errno;
  if (terminal_) ::tcsetattr(in_, TCSANOW, &saved_);
  errno = saved_errno;
}

std::optional<Answer> TerminalPrompt::read(Secret& secret) {
  secret.wipe();
  const Read read = read_line(in_, secret);
  const int read_errno = errno;
  // What follows the line's end (the LF of a CR LF, keys pressed since) is not the next answer.
  if (terminal_) ::tcflush(in_, TCIFLUSH);
  write_all(out_, "\n");
  if (read == Read::Line && secret.view().empty()) {
    write_all(out_, prompt_);
    return std::nullopt;
  }
  asking_ = false;
  if (read == Read::Line) return Answer::Line;
  secret.wipe();
  errno = read_errno;
  return read == Read::End ? Answer::EndOfInput : Answer::ReadFailed;
}

void TerminalPrompt::give_up() {
  if (!asking_) return;
  asking_ = false;
  if (terminal_) ::tcflush(in_, TCIFLUSH);
  write_all(out_, "\n");
}

Answer read_passphrase(int in, int out, std::string_view prompt, Secret& secret) {
  secret.wipe();
  TerminalPrompt asked(in, out, prompt);
  if (!asked.asking()) return Answer::EchoStaysOn;
  for (;;) {
    if (const auto answer = asked.read(secret)) return *answer;
  }
}

}  // namespace tovrel::init
