#include "init/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovrel::init {

void attach_console() {
  const int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) ::dup2(fd, target);
  }
  if (fd > 2) ::close(fd);
}

namespace {
int kernel_log = -1;
}  // namespace

void say_to_kernel_log(int kmsg) { kernel_log = kmsg; }

void say(std::string_view line) {
  // "<5>": a notice, which the console shows only when the kernel is told to be talkative.
  std::string text = kernel_log >= 0 ? "<5>tovrel-init: " : "tovrel-init: ";
  text += line;
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    // The kernel log takes a record in one write.
    const ssize_t n = ::write(kernel_log >= 0 ? kernel_log : STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tovrel::init
