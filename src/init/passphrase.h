#pragma once
// Asking for a passphrase on the console with echo off, and keeping it only as long as needed.

#include <cstddef>
#include <string_view>

namespace tovrel::init {

// A passphrase in a fixed buffer that is wiped when it goes out of scope.
class Secret {
 public:
  static constexpr size_t kCapacity = 512;
  Secret() = default;
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return {bytes_, size_}; }
  // Appends a byte; false when the buffer is full.
  bool push(char c);
  void wipe();

 private:
  char bytes_[kCapacity] = {};
  size_t size_ = 0;
};

// How a prompt ended.
enum class Answer {
  Line,        // a line that is not empty is in the secret
  EndOfInput,  // Ctrl-D on an empty line, or the input ended
  EchoStaysOn, // `in` is no terminal whose echo could be turned off: nothing was read
  ReadFailed,  // reading failed (errno tells why)
};

// Asks on the terminal `in` for one line with echo off: turns echo off, discarding whatever was
// typed before (TCSAFLUSH), writes `prompt` to `out`, reads up to the first CR or LF, discards
// what follows it, puts the terminal's settings back and ends the line on `out`. An empty line
// asks again. When echo cannot be turned off, nothing is read. Bytes past the secret's capacity
// are dropped. The secret is empty unless the answer is Line.
Answer read_passphrase(int in, int out, std::string_view prompt, Secret& secret);

}  // namespace tovrel::init
