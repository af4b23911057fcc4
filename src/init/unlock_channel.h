#pragma once
// What the init and the unlock program (a login's tovrel-unlock) say to each other over the
// init's unix socket: frames of one byte of kind, text without a newline, and "\n".
//   init -> program:  'P' a prompt to answer, 'M' a line to show, 'E' a last line (the init then
//                     closes the connection)
//   program -> init:  'L' the line typed at the prompt, 'D' the end of input (Ctrl-D) instead
// A frame may hold a passphrase: it is read into a Secret, and every copy of it is wiped.

#include <string>
#include <string_view>

#include "init/passphrase.h"

namespace tovrel::init {

inline constexpr char kPromptFrame = 'P';
inline constexpr char kMessageFrame = 'M';
inline constexpr char kEndFrame = 'E';
inline constexpr char kLineFrame = 'L';
inline constexpr char kEndOfInputFrame = 'D';

// A frame of `kind` holding `text`, whose newlines become spaces.
std::string frame(char kind, std::string_view text);

// Writes all of `bytes` to the socket `fd` without waiting for room (a peer that does not read
// loses the connection, never holds up the init) and without SIGPIPE. False when not all of it went.
bool send_frame(int fd, std::string_view bytes);

// A unix stream socket listening at `path` (made 0600; what was there removed), non-blocking and
// closed on exec; or -1 with errno set.
int listen_on(const std::string& path);
// A connection to the socket at `path`, closed on exec; or -1 with errno set.
int connect_to(const std::string& path);

// Frames out of bytes that come in pieces. The text past a Secret's capacity is dropped, as the
// console's prompt drops it.
class FrameReader {
 public:
  // Takes one byte; true when it ended a frame, which kind() and text() then hold until the next byte.
  bool take(char c);
  char kind() const { return kind_; }
  std::string_view text() const { return text_.view(); }

 private:
  char kind_ = 0;
  bool complete_ = false;
  Secret text_;
};

}  // namespace tovrel::init
