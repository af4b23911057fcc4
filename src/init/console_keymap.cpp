/*
 * Reads the image's binary keymap, parses it and passes its entries one by one to the kernel
 * through the first virtual console, ending in one line through say() unless the file is absent; a
 * failure is only reported, so the caller carries on with the keys as they then stand.
 */
#include "init/console_keymap.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "formats/binary_keymap.h"
#include "init/console.h"
#include "init/read_file.h"

namespace tovrel::init {

void load_console_keymap() {
  const auto bytes = read_file(kKeymapPath);
  if (!bytes) {
    // This reads the errno that read_file left, so no other call may come between the two.
    if (errno != ENOENT) {
      say(std::string("not loading the console keymap: failed to read ") + kKeymapPath + ": " + Error::os(errno).message());
    }
    return;
  }
  const auto entries = parse_binary_keymap(*bytes);
  if (!entries) {
    say("not loading the console keymap: " + entries.error().chain());
    return;
  }
  // The keyboard's tables belong to the virtual consoles, whatever console= chose for the init's
  // output: a serial /dev/console takes no keyboard ioctls.
  int fd = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    say("not loading the console keymap: no virtual console (/dev/tty0: " + Error::os(errno).message() + ")");
    return;
  }
  size_t refused = 0;
  int first_errno = 0;
  for (const auto& entry : *entries) {
    kbentry key{entry.table, entry.index, entry.value};
    if (::ioctl(fd, KDSKBENT, &key) != 0) {
      // One bad key does not stop the rest. The errno of the first refusal is saved at once,
      // before a later ioctl or close() can change it.
      if (refused++ == 0) first_errno = errno;
    }
  }
  ::close(fd);
  if (refused == 0) {
    say("loaded the console keymap (" + std::to_string(entries->size()) + " keys)");
  } else {
    say("loaded the console keymap but for " + std::to_string(refused) + " of its " + std::to_string(entries->size()) +
        " keys, which the kernel refused: " + Error::os(first_errno).message());
  }
}

}  // namespace tovrel::init
