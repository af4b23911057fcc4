/*
 * Asks one passphrase on the console and over the connected logins at once, in a single poll loop.
 * ask() sends the prompt to the logins already there, accept_logins() to those that arrive during
 * the wait, and the first complete answer ends the call. Connections outlast an ask(), so say()
 * and note() reach them between prompts, until finish() sends a last line and closes them. A login
 * that cannot be sent to is dropped at once.
 */
#include "init/shared_prompt.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "formats/text.h"

namespace tovrel::init {

std::string prompt_subject(std::string_view prompt) {
  std::string_view subject = trim_white_space(prompt);
  if (subject.ends_with(':')) subject.remove_suffix(1);
  return std::string(subject);
}

SharedPrompt::~SharedPrompt() { finish("the init asks no more passphrases for now"); }

void SharedPrompt::send_all(const std::string& bytes, const Login* except) {
  // Counting down lets drop(i) erase an entry without shifting those still to be visited.
  for (size_t i = logins_.size(); i-- > 0;) {
    if (logins_[i].get() == except) continue;
    if (!send_frame(logins_[i]->fd, bytes)) drop(i);
  }
}

void SharedPrompt::drop(size_t index) {
  ::close(logins_[index]->fd);
  logins_.erase(logins_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SharedPrompt::say(std::string_view line) {
  local_.say(line);
  send_all(frame(kMessageFrame, line));
}

void SharedPrompt::note(std::string_view line) {
  local_.note(line);
  send_all(frame(kMessageFrame, line));
}

bool SharedPrompt::usable() const { return local_.usable() || listener_ >= 0; }

void SharedPrompt::finish(std::string_view line) {
  send_all(frame(kEndFrame, line));
  for (const auto& login : logins_) ::close(login->fd);
  // With the list empty, the destructor's own finish() after an explicit one sends nothing and
  // closes no descriptor twice.
  logins_.clear();
}

void SharedPrompt::accept_logins(std::string_view prompt) {
  // The loop ends at the first accept that fails, so the listener must be non-blocking: the call
  // after the last waiting connection would otherwise hold up ask().
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    logins_.push_back(std::make_unique<Login>());
    logins_.back()->fd = fd;
    if (!send_frame(fd, frame(kPromptFrame, prompt))) drop(logins_.size() - 1);
  }
}

Answer SharedPrompt::ask(std::string_view prompt, Secret& secret) {
  secret.wipe();
  std::optional<TerminalPrompt> console;
  if (local_.usable()) {
    console.emplace(in_, out_, prompt);
    if (!console->asking()) console.reset();
  }
  if (!console && listener_ < 0) return Answer::EchoStaysOn;
  const std::string subject = prompt_subject(prompt);
  send_all(frame(kPromptFrame, prompt));
  for (;;) {
    // Rebuilt each round, since logins come and go. The order is console, listener, logins, and
    // `at` below steps past the first two only where they were added.
    std::vector<pollfd> fds;
    if (console) fds.push_back({in_, POLLIN, 0});
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    for (const auto& login : logins_) fds.push_back({login->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Answer::ReadFailed;
    }
    size_t at = 0;
    if (console && fds[at++].revents != 0) {
      if (const auto answer = console->read(secret)) {
        // Sending to the logins can change errno, which after a failed read still has to tell the
        // caller why.
        const int saved = errno;
        send_all(frame(kMessageFrame, subject + " answered on the console"));
        errno = saved;
        return *answer;
      }
    }
    if (listener_ >= 0 && fds[at++].revents != 0) accept_logins(prompt);
    // The logins polled are the first ones of logins_: those accepted now come after them.
    const size_t polled = fds.size() - at;
    for (size_t i = polled; i-- > 0;) {
      if (fds[at + i].revents == 0) continue;
      Login& login = *logins_[i];
      char bytes[256];
      const ssize_t n = ::read(login.fd, bytes, sizeof bytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      std::optional<Answer> answer;
      // A read may end inside a frame or hold several: the login's reader keeps a partial one for
      // the next round, and the loop stops at the first answer. An empty line is no answer, so the
      // wait goes on.
      for (ssize_t k = 0; k < n && !answer; ++k) {
        if (!login.reader.take(bytes[k])) continue;
        if (login.reader.kind() == kLineFrame && !login.reader.text().empty()) {
          for (const char c : login.reader.text()) secret.push(c);
          answer = Answer::Line;
        } else if (login.reader.kind() == kEndOfInputFrame) {
          answer = Answer::EndOfInput;
        }
      }
      ::explicit_bzero(bytes, sizeof bytes);
      if (!answer) continue;
      // The line ends where it was read; whatever else that login sent is no answer.
      login.reader.take('\n');
      // The console's prompt is given up before the line below is printed there.
      if (console) console->give_up();
      console.reset();
      local_.say(subject + " answered over SSH");
      // Logins are held by pointer, so `login` stays valid even when sending drops others from the
      // list.
      send_all(frame(kMessageFrame, subject + " answered over SSH, by another login"), &login);
      return *answer;
    }
  }
}

}  // namespace tovrel::init
