#include "init/unlock_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tovrel::init {

std::string frame(char kind, std::string_view text) {
  std::string out(1, kind);
  out += text;
  std::replace(out.begin(), out.end(), '\n', ' ');
  out += '\n';
  return out;
}

bool send_frame(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FrameReader::take(char c) {
  if (complete_) {
    complete_ = false;
    kind_ = 0;
    text_.wipe();
  }
  if (c == '\n') {
    complete_ = true;
    return true;
  }
  if (kind_ == 0) {
    kind_ = c;
  } else {
    text_.push(c);
  }
  return false;
}

}  // namespace tovrel::init
