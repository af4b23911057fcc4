#include "init/passphrase.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovrel::init {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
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

bool read_passphrase(int in, int out, std::string_view prompt, Secret& secret) {
  secret.wipe();
  termios saved{};
  const bool terminal = ::tcgetattr(in, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    ::tcsetattr(in, TCSANOW, &quiet);
  }
  write_all(out, prompt);
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    secret.push(c);
  }
  if (terminal) ::tcsetattr(in, TCSANOW, &saved);
  write_all(out, "\n");
  if (!ended) secret.wipe();
  return ended;
}

}  // namespace tovrel::init
