#pragma once
// Runs QEMU for the boot tests and reads its console.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovrel::testing {

struct Boot {
  std::string console;  // everything QEMU printed, the serial console and its own messages, without CRs
  bool powered_off = false;
  bool timed_out = false;
};

// A line to type on the console once `prompt` has appeared: the n-th reply of a list answers
// the n-th time a prompt of the list is shown.
struct Reply {
  std::string prompt;
  std::string line;
  std::string ending = "\n";  // typed after the line: "\r\n" as some terminals send, "" for none
};

// Runs `argv` (a qemu-system-x86_64 command line with its console on standard output; one with
// -smp and no -accel gets -accel tcg,thread=single, see qemu.cpp), standard
// input from /dev/null, or a pipe that types `replies` when there are any, reading the console
// until QEMU exits (the guest powers off; a panic with panic=-1 ends it too), a whole line
// containing one of `stop_at` has appeared, `done` (when given) says true of the console read so
// far, or `limit` has passed; then ends QEMU by force if it is still running. `done` is asked after
// each read and at least every 100 ms.
// The -drive arguments of a raw disk file that the guest may write to while the file stays as it
// is: the writes go to a throw-away overlay (snapshot=on), and the guest's flushes stop there
// (cache=unsafe). A flush passed on to the host becomes an fsync that, on a machine busy writing
// other tests' disks, can hold all of the guest's I/O for minutes. `options` adds or overrides
// (if=..., id=...).
std::vector<std::string> scratch_drive(const std::filesystem::path& file, const std::string& options = "if=virtio");

Boot run_qemu(const std::vector<std::string>& argv, std::chrono::seconds limit,
              const std::vector<std::string>& stop_at = {}, const std::vector<Reply>& replies = {},
              const std::function<bool(const std::string& console)>& done = nullptr);

}  // namespace tovrel::testing
