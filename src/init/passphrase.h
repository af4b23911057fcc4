#pragma once
// Asking for a passphrase on the console with echo off, and keeping it only as long as needed.

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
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

// One prompt on the terminal `in`, for a caller that waits on other things too (poll `in`, then
// read()): the constructor turns echo off, discarding whatever was typed before (TCSAFLUSH), and
// writes `prompt` to `out`; the destructor puts the terminal's settings back, errno kept. When
// echo cannot be turned off, nothing is written and nothing may be read. With `plain`, an `in`
// that is no terminal (a pipe) is read as it is, the prompt written all the same.
class TerminalPrompt {
 public:
  TerminalPrompt(int in, int out, std::string_view prompt, bool plain = false);
  ~TerminalPrompt();
  TerminalPrompt(const TerminalPrompt&) = delete;
  TerminalPrompt& operator=(const TerminalPrompt&) = delete;

  // Whether the prompt was written and read() may be called.
  bool asking() const { return asking_; }
  // Reads up to the first CR or LF once `in` is readable, discards what follows it (on a
  // terminal) and ends the line on `out`. Nothing for an empty line, after writing the prompt
  // again; else Line with a secret that is not empty, EndOfInput or ReadFailed (errno says why).
  std::optional<Answer> read(Secret& secret);
  // Ends the prompt's line on `out` without reading: it was answered elsewhere. What was typed
  // meanwhile is discarded.
  void give_up();

 private:
  int in_, out_;
  std::string prompt_;
  termios saved_{};
  bool terminal_ = false;  // saved_ holds settings to put back
  bool asking_ = false;
};

// Asks on the terminal `in` for one line with echo off: turns echo off, discarding whatever was
// typed before (TCSAFLUSH), writes `prompt` to `out`, reads up to the first CR or LF, discards
// what follows it, puts the terminal's settings back and ends the line on `out`. An empty line
// asks again. When echo cannot be turned off, nothing is read. Bytes past the secret's capacity
// are dropped. The secret is empty unless the answer is Line.
Answer read_passphrase(int in, int out, std::string_view prompt, Secret& secret);

}  // namespace tovrel::init
