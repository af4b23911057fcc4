#include "init/passphrase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "init/pty.h"

namespace tovrel::init {
namespace {

using testing::occurrences;
using testing::Pty;

constexpr std::string_view kPrompt = "Passphrase for /dev/vdb (root): ";

struct Prompted {
  Answer answer;
  std::string secret;
  std::string shown;  // what the terminal showed
};

// Types `ahead` before the prompt, then each of `typed` once the next prompt has shown.
Prompted prompt_on_pty(const Pty& pty, std::string_view ahead, const std::vector<std::string>& typed) {
  if (!ahead.empty()) {
    pty.type(ahead);
    // The line discipline takes typed keys in the background: wait until the line is there.
    pollfd fd{pty.slave, POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 10000), 1);
  }
  Prompted p{};
  Secret secret;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    p.answer = read_passphrase(pty.slave, pty.slave, kPrompt, secret);
    p.secret = secret.view();
    done = true;
  });
  size_t next = 0;
  for (;;) {
    pollfd fd{pty.master, POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0) {
      char buffer[256];
      const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
      if (n > 0) p.shown.append(buffer, static_cast<size_t>(n));
    } else if (done) {
      break;
    }
    if (next < typed.size() && occurrences(p.shown, kPrompt) > next) pty.type(typed[next++]);
  }
  reader.join();
  return p;
}

TEST(ReadPassphrase, ReadsTheLineTypedForThePrompt) {
  const struct Case {
    std::string_view name;
    std::string ahead;  // typed before the prompt
    std::vector<std::string> typed;
    Answer answer;
    std::string secret;
    size_t prompts;
  } cases[] = {
      {"line feed ends it", "", {"s3cret pass\n"}, Answer::Line, "s3cret pass", 1},
      {"carriage return ends it", "", {"abc\r"}, Answer::Line, "abc", 1},
      {"CR LF is one line end", "", {"abc\r\n"}, Answer::Line, "abc", 1},
      {"an Enter typed before the prompt is discarded", "\r", {"hunter2\n"}, Answer::Line, "hunter2", 1},
      {"a line typed before the prompt is discarded", "early\n", {"hunter2\n"}, Answer::Line, "hunter2", 1},
      {"an empty line asks again", "", {"\n", "\r\n", "pw\n"}, Answer::Line, "pw", 3},
      {"Ctrl-D ends the input", "", {"\x04"}, Answer::EndOfInput, "", 1},
      {"Ctrl-D after empty lines", "", {"\n", "\x04"}, Answer::EndOfInput, "", 2},
      {"longer than the buffer is cut", "", {std::string(Secret::kCapacity + 10, 'x') + "\n"}, Answer::Line,
       std::string(Secret::kCapacity, 'x'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    const Prompted p = prompt_on_pty(pty, c.ahead, c.typed);
    EXPECT_EQ(p.answer, c.answer);
    EXPECT_EQ(p.secret, c.secret);
    EXPECT_EQ(occurrences(p.shown, kPrompt), c.prompts) << p.shown;
    // Echo was off: what was typed at the prompt never shows; the terminal is as it was.
    if (!c.secret.empty()) {
      EXPECT_EQ(p.shown.find(c.secret.substr(0, 8)), std::string::npos) << p.shown;
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// What comes after the line's end is no answer to the next prompt.
TEST(ReadPassphrase, WhatFollowsTheLineIsDiscarded) {
  Pty pty;
  const Prompted first = prompt_on_pty(pty, "", {"one\r\ntwo\n"});
  EXPECT_EQ(first.secret, "one");
  ::fcntl(pty.slave, F_SETFL, O_NONBLOCK);
  char c;
  EXPECT_EQ(::read(pty.slave, &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Without a terminal to turn echo off on, nothing is asked and nothing read.
TEST(ReadPassphrase, NoTerminalNoRead) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::write(in[1], "secret\n", 7), 7);
  Secret secret;
  EXPECT_EQ(read_passphrase(in[0], out[1], kPrompt, secret), Answer::EchoStaysOn);
  EXPECT_EQ(secret.view(), "");
  ::close(in[1]);
  ::close(out[1]);
  char buffer[16];
  EXPECT_EQ(::read(in[0], buffer, sizeof buffer), 7);
  EXPECT_EQ(::read(out[0], buffer, sizeof buffer), 0);
  for (const int fd : {in[0], out[0]}) ::close(fd);
}

TEST(Secret, WipeEmptiesIt) {
  Secret secret;
  for (const char c : std::string_view("abc")) EXPECT_TRUE(secret.push(c));
  EXPECT_EQ(secret.view(), "abc");
  secret.wipe();
  EXPECT_EQ(secret.view(), "");
}

}  // namespace
}  // namespace tovrel::init
