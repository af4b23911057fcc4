#include "init/unlock_program.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "init/unlock_channel.h"

namespace tovrel::init {
namespace {

// dropbear runs a login shell as "-<name>", a command through the shell's path.
TEST(UnlockProgram, ItsNamesAndWhatALoginAsks) {
  for (const char* name : {"tovrel-unlock", "-tovrel-unlock", "/usr/bin/tovrel-unlock"}) {
    EXPECT_TRUE(is_unlock_program(name)) << name;
  }
  for (const char* name : {"/init", "init", "tovrel-unlock2", "/usr/bin/tovrel-unlock/", ""}) {
    EXPECT_FALSE(is_unlock_program(name)) << name;
  }
  EXPECT_EQ(login_request(nullptr), LoginRequest::Prompt);
  EXPECT_EQ(login_request("  "), LoginRequest::Prompt);
  EXPECT_EQ(login_request("shell"), LoginRequest::Shell);
  EXPECT_EQ(login_request(" sh\n"), LoginRequest::Shell);
  EXPECT_EQ(login_request("shell -c id"), LoginRequest::Other);
  EXPECT_EQ(login_request("/bin/sh"), LoginRequest::Other);
}

// The session against a scripted init: what it answers, and how it ends.
TEST(UnlockProgram, TheSessionAnswersUntilTheInitEndsIt) {
  struct Case {
    std::string name;
    std::string typed;       // the login's input (a pipe, closed after it)
    std::string init_sends;  // the frames, each after the answer to the one before when it is a prompt
    std::string answers;     // what the init gets
    int status;
    std::string shown;       // the end of what the login shows
  };
  const Case cases[] = {
      {"a line, then the end", "pw\n", "PPass: \nEbye\n", "Lpw\n", 0, "Pass: \ntovrel-init: bye\n"},
      {"an empty line asks again", "\npw\n", "PPass: \nEbye\n", "Lpw\n", 0, "Pass: \nPass: \ntovrel-init: bye\n"},
      {"the pipe's end is the end of input, for good", "", "PPass: \nMno passphrase, try again\nPPass: \n", "D\n", 1,
       "tovrel-init: no passphrase, try again\ntovrel-unlock: no more input to answer \"Pass: \" with\n"},
      {"a message between prompts", "a\nb\n", "PPass: \nMwrong\nPPass: \nEok\n", "La\nLb\n", 0,
       "Pass: \ntovrel-init: wrong\nPass: \ntovrel-init: ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2], in[2], out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::write(in[1], c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    ::close(in[1]);
    int status = -1;
    std::thread login([&] {
      status = unlock_session(pair[1], in[0], out[1]);
      ::close(out[1]);
      ::close(pair[1]);
    });
    // The init: each frame in turn; after a prompt, the answer (one frame) before the next.
    std::string answers;
    for (size_t at = 0; at < c.init_sends.size();) {
      const size_t end = c.init_sends.find('\n', at) + 1;
      const std::string frame = c.init_sends.substr(at, end - at);
      at = end;
      if (!send_frame(pair[0], frame)) break;
      if (frame[0] != kPromptFrame) continue;
      for (char ch = 0; ::read(pair[0], &ch, 1) == 1;) {
        answers += ch;
        if (ch == '\n') break;
      }
    }
    login.join();
    ::close(pair[0]);
    std::string shown;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::close(in[0]);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(shown.ends_with(c.shown)) << shown;
  }
}

}  // namespace
}  // namespace tovrel::init
