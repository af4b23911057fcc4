#pragma once
// A pseudo-terminal for the tests of the init's prompts: the init reads the slave, as it reads the
// console; the test types on the master as a person at the keyboard, and reads what it shows.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tovrel::testing {

// How many times `what` stands in `text`.
inline size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Pty {
  int master = -1, slave = -1;
  std::string shown;  // what shown_until has read of the terminal so far

  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What the terminal shows, read until it holds `what` `times` times (or 10 s went by).
  std::string shown_until(std::string_view what, size_t times) {
    for (int polls = 0; occurrences(shown, what) < times && polls < 200; ++polls) {
      pollfd fd{master, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    }
    return shown;
  }
};

}  // namespace tovrel::testing
