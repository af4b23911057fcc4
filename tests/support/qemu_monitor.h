#pragma once
// What a person at a QEMU machine does, through its QMP socket (qemu-system-x86_64 -qmp
// unix:PATH,server=on,wait=off): read the VGA text screen, type on the keyboard, look whether
// the processor is idle.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::testing {

class QemuMonitor {
 public:
  // Connects to the socket, trying until `limit` has passed while QEMU starts and makes it;
  // nothing when it never answers.
  static std::optional<QemuMonitor> connect(const std::filesystem::path& socket, std::chrono::seconds limit);
  QemuMonitor(QemuMonitor&& other) noexcept;
  QemuMonitor& operator=(QemuMonitor&&) = delete;
  ~QemuMonitor();

  // A human monitor command's output; nothing once QEMU is gone.
  std::optional<std::string> command(const std::string& line);

  // The 25 rows of the VGA text screen, each of 80 characters (those outside printable ASCII
  // as "?"), read from the text memory at 0xb8000: where the screen starts when the kernel is
  // booted with no-scroll, which keeps its VGA console from moving the screen in that memory.
  std::optional<std::vector<std::string>> screen();

  // Presses and releases each key in turn: QEMU's key names ("a", "shift-a", "ret").
  bool type(const std::vector<std::string>& keys);

  // Whether the (first) processor waits for an interrupt (HLT) right now, as `info registers`
  // says; nothing when QEMU is gone or does not say.
  std::optional<bool> processor_halted();

 private:
  explicit QemuMonitor(int fd) : fd_(fd) {}
  std::optional<std::string> reply();
  int fd_;
  std::string buffer_;
};

}  // namespace tovrel::testing
