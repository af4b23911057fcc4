#include "init/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovrel::init {

namespace {
int kernel_log = -1;
bool usable = false;
bool quiet_boot = false;

void attach_standard_descriptors(int fd) {
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) ::dup2(fd, target);
  }
  if (fd > 2) ::close(fd);
}
}  // namespace

void attach_console() {
  const int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    attach_standard_descriptors(fd);
    usable = ::isatty(STDIN_FILENO) == 1;
    return;
  }
  // Nothing to show messages on: the kernel log keeps them, and no file the init opens later
  // takes the place of a standard descriptor.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) attach_standard_descriptors(null);
  const int kmsg = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (kmsg >= 0) say_to_kernel_log(kmsg);
}

bool console_usable() { return usable; }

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

void set_quiet(bool quiet) { quiet_boot = quiet; }

void note(std::string_view line) {
  if (!quiet_boot) say(line);
}

void SystemConsole::say(std::string_view line) { init::say(line); }

void SystemConsole::note(std::string_view line) { init::note(line); }

bool SystemConsole::usable() const { return console_usable(); }

Answer SystemConsole::ask(std::string_view prompt, Secret& secret) {
  return read_passphrase(STDIN_FILENO, STDERR_FILENO, prompt, secret);
}

}  // namespace tovrel::init
