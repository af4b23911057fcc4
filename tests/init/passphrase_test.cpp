#include "init/passphrase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tovrel::init {
namespace {

std::string drain(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(ReadPassphrase, OneLineFromAPipe) {
  const struct Case {
    std::string_view name;
    std::string input;
    bool ok;
    std::string want;
  } cases[] = {
      {"line feed ends it", "s3cret pass\nnext\n", true, "s3cret pass"},
      {"carriage return ends it", "abc\rdef\n", true, "abc"},
      {"empty line", "\n", true, ""},
      {"end of input first", "no newline", false, ""},
      {"nothing at all", "", false, ""},
      {"longer than the buffer is cut", std::string(Secret::kCapacity + 10, 'x') + "\n", true,
       std::string(Secret::kCapacity, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    ASSERT_EQ(::write(in.fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    in.close_write();
    Secret secret;
    EXPECT_EQ(read_passphrase(in.fds[0], out.fds[1], "Passphrase for /dev/vdb (root): ", secret), c.ok);
    EXPECT_EQ(secret.view(), c.want);
    out.close_write();
    EXPECT_EQ(drain(out.fds[0]), "Passphrase for /dev/vdb (root): \n");
  }
}

// On a terminal the passphrase is not echoed, and the terminal's settings come back afterwards.
TEST(ReadPassphrase, TerminalEchoOff) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  // Type only once the prompt is out, as a person would: echo is off by then.
  Secret secret;
  bool ok = false;
  std::thread reader([&] { ok = read_passphrase(slave, slave, "Passphrase: ", secret); });
  std::string shown;
  while (shown.find("Passphrase: ") == std::string::npos) {
    char buffer[64];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    shown.append(buffer, static_cast<size_t>(n));
  }
  const std::string typed = "hunter2\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(secret.view(), "hunter2");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // The terminal shows the prompt and the line end, never the passphrase.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  shown += drain(master);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n"), std::string::npos) << shown;
  ::close(slave);
  ::close(master);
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
