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

// Writes `prompt` to `out`, reads one line from `in` with echo off when `in` is a terminal,
// and ends the line on `out`. False at end of input or on a read error. The line feed (or
// carriage return) is not kept; bytes past the buffer's capacity are dropped.
bool read_passphrase(int in, int out, std::string_view prompt, Secret& secret);

}  // namespace tovrel::init
