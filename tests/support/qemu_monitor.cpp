/*
 * Speaks QMP, one JSON line each way, over QEMU's Unix socket. connect() retries until the socket
 * accepts, then reads the greeting and leaves the capabilities handshake behind it. After that
 * command() sends one request and takes the next line that is not an event as its answer. The
 * screen, keyboard and processor calls wrap human monitor commands and parse the text that comes
 * back. Answers are matched to requests by order alone, so calls on one monitor must not overlap.
 */
#include "support/qemu_monitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tovrel::testing {
namespace {

constexpr int kColumns = 80, kRows = 25;
// A reply that takes longer means QEMU is stuck or gone.
constexpr int kReplyLimitMs = 60'000;

// send() may take only part of the text, so this loops until all of it is out. MSG_NOSIGNAL turns
// a closed peer into a failed call, where SIGPIPE would end the whole test process.
bool send_all(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Escapes only quotes and backslashes, so the text must hold no control characters such as a
// newline.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The string value after `key` in a JSON line, with its escapes undone (\uXXXX beyond ASCII as "?").
std::optional<std::string> json_value(const std::string& line, const std::string& key) {
  // Matches one space after the colon and an opening quote. An answer without that key, or with a
  // value that is no string, gives nothing.
  const size_t at = line.find("\"" + key + "\": \"");
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  // The 5 counts the key's two quotes, the colon, the space and the value's opening quote.
  for (size_t i = at + key.size() + 5; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    if (c != '\\' || i + 1 >= line.size()) {
      out += c;
      continue;
    }
    c = line[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const unsigned long code = std::stoul(line.substr(i + 1, 4), nullptr, 16);
        out += code < 0x80 ? static_cast<char>(code) : '?';
        // Leaves i on the last hex digit, and the loop's own step then moves past it.
        i += 4;
        break;
      }
      default: out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<QemuMonitor> QemuMonitor::connect(const std::filesystem::path& socket, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because strcpy also writes the terminating
  // zero.
  if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::strcpy(address.sun_path, socket.c_str());
  for (;;) {
    // Each attempt gets a new socket, as POSIX leaves a socket's state unspecified after a failed
    // connect.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // From here the monitor owns the descriptor, so the early return below closes it.
      QemuMonitor monitor(fd);
      // The greeting, then the handshake that lets commands in.
      if (!monitor.reply() || !send_all(fd, "{\"execute\": \"qmp_capabilities\"}\n") || !monitor.reply()) {
        return std::nullopt;
      }
      return monitor;
    }
    ::close(fd);
    // Checked after a failed attempt, so even a zero limit gets one try. The handshake is bounded
    // by kReplyLimitMs instead.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

QemuMonitor::QemuMonitor(QemuMonitor&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  // With -1 here the moved-from object closes nothing, and its command() returns nothing.
  other.fd_ = -1;
}

QemuMonitor::~QemuMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

// The next line that is no event: the greeting, or a command's answer.
std::optional<std::string> QemuMonitor::reply() {
  for (;;) {
    // Lines already buffered are used up before polling: one recv can bring several, and poll
    // would not report those again.
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // A quoted "event" inside an answer's string does not match, since its closing quote has a
      // backslash before it.
      if (line.find("\"event\"") == std::string::npos) return line;
    }
    pollfd p{fd_, POLLIN, 0};
    // The limit covers each wait, so events that keep arriving can make the whole call last
    // longer.
    const int ready = ::poll(&p, 1, kReplyLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> QemuMonitor::command(const std::string& line) {
  if (fd_ < 0) return std::nullopt;
  const std::string request = "{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": " +
                              json_string(line) + "}}\n";
  if (!send_all(fd_, request)) return std::nullopt;
  const auto answer = reply();
  if (!answer) return std::nullopt;
  // A command that prints nothing gives an empty string, which is distinct from nothing.
  return json_value(*answer, "return");
}

std::optional<std::vector<std::string>> QemuMonitor::screen() {
  // Each cell is two bytes, the character and its colours: 16-bit words, the character low.
  const auto dump = command("xp /" + std::to_string(kColumns * kRows) + "hx 0xb8000");
  if (!dump) return std::nullopt;
  std::string text;
  size_t start = 0;
  while (start < dump->size()) {
    const size_t end = std::min(dump->find('\n', start), dump->size());
    const std::string line = dump->substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Searching from the colon keeps the address at the start of the line from being read as a
    // cell. A cell 0x0741 gives 0x41, "A".
    for (size_t at = line.find("0x", colon); at != std::string::npos; at = line.find("0x", at + 2)) {
      const auto byte = std::stoul(line.substr(at + 2, 4), nullptr, 16) & 0xff;
      text += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : byte == 0 ? ' ' : '?';
    }
  }
  // Anything but 2000 cells means the output was not a full dump, and cutting it into rows would
  // misplace text.
  if (text.size() != static_cast<size_t>(kColumns * kRows)) return std::nullopt;
  std::vector<std::string> rows;
  for (int row = 0; row < kRows; ++row) rows.push_back(text.substr(static_cast<size_t>(row * kColumns), kColumns));
  return rows;
}

bool QemuMonitor::type(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const auto said = command("sendkey " + key);
    // sendkey is silent on success, so any output is a complaint, and the remaining keys are not
    // sent.
    if (!said || !said->empty()) return false;
  }
  return true;
}

std::optional<bool> QemuMonitor::processor_halted() {
  // The x86 register dump ends its segment lines with "... SMM=0 HLT=1".
  const auto registers = command("info registers");
  if (!registers) return std::nullopt;
  const size_t at = registers->find("HLT=");
  if (at == std::string::npos || at + 4 >= registers->size()) return std::nullopt;
  return (*registers)[at + 4] == '1';
}

}  // namespace tovrel::testing
