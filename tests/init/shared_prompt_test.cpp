#include "init/shared_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "formats/crypttab.h"
#include "init/fake_boot.h"
#include "init/luks_unlock.h"
#include "init/pty.h"
#include "init/unlock_channel.h"
#include "init/unlock_program.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using testing::FakeCommandRunner;
using testing::FakeConsole;
using testing::occurrences;
using testing::Pty;
using testing::TempTree;
using testing::Transcript;

constexpr std::string_view kPrompt = "Passphrase for /dev/vdb (root): ";

// A login's unlock program in a thread: its input is a pipe the test writes, its output a pipe
// read once it has ended.
struct Login {
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  int status = -1;
  std::thread thread;
  explicit Login(const std::string& socket) {
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(output), 0);
    const int fd = connect_to(socket);
    EXPECT_GE(fd, 0);
    thread = std::thread([this, fd] {
      status = unlock_session(fd, input[0], output[1]);
      ::close(fd);
      ::close(output[1]);
    });
  }
  void type(std::string_view keys) const { EXPECT_EQ(::write(input[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Everything it wrote, once it has ended.
  std::string ended() {
    thread.join();
    ::close(input[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(input[0]);
    ::close(output[0]);
    return text;
  }
};

// The console and a login wait on the same prompts; each answers one in turn, and each side's
// prompt goes away with a line that says who answered. Then the init ends the session.
TEST(SharedPrompt, TheConsoleAndALoginEachAnswerInTurn) {
  TempTree tmp;
  const std::string socket = tmp.path("unlock.sock");
  const int listener = listen_on(socket);
  ASSERT_GE(listener, 0);
  Pty pty;
  Transcript transcript;
  FakeConsole local(transcript, {}, true);
  {
    SharedPrompt prompt(local, pty.slave, pty.slave, listener);
    Login login(socket);
    Login idle(socket);  // connected, never answers
    login.type("from ssh\n");
    Secret secret;
    EXPECT_EQ(prompt.ask(kPrompt, secret), Answer::Line);
    EXPECT_EQ(secret.view(), "from ssh");
    prompt.say("wrong passphrase for /dev/vdb (root), try again");

    std::thread typist([&] {
      pty.shown_until(kPrompt, 2);
      EXPECT_EQ(::write(pty.master, "from console\n", 13), 13);
    });
    EXPECT_EQ(prompt.ask(kPrompt, secret), Answer::Line);
    typist.join();
    EXPECT_EQ(secret.view(), "from console");
    prompt.note("unlocked /dev/vdb (root)");
    prompt.finish("the boot goes on");

    const std::string said = login.ended();
    EXPECT_EQ(login.status, 0);
    EXPECT_EQ(occurrences(said, kPrompt), 2u) << said;
    EXPECT_NE(said.find("tovrel-init: wrong passphrase for /dev/vdb (root), try again\n"), std::string::npos) << said;
    EXPECT_NE(said.find("tovrel-init: Passphrase for /dev/vdb (root) answered on the console\n"), std::string::npos) << said;
    EXPECT_NE(said.find("tovrel-init: unlocked /dev/vdb (root)\n"), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("tovrel-init: the boot goes on\n")) << said;
    const std::string idle_said = idle.ended();
    EXPECT_NE(idle_said.find("tovrel-init: Passphrase for /dev/vdb (root) answered over SSH, by another login\n"),
              std::string::npos) << idle_said;
    EXPECT_EQ(said.find("from"), std::string::npos) << said;
  }
  // The console's side: both prompts, the first given up for the login's answer, and no answer echoed.
  const std::string shown = pty.shown_until("\n", 2);
  EXPECT_EQ(occurrences(shown, kPrompt), 2u) << shown;
  EXPECT_EQ(shown.find("from"), std::string::npos) << shown;
  const Transcript expected = {"Passphrase for /dev/vdb (root) answered over SSH",
                               "wrong passphrase for /dev/vdb (root), try again", "unlocked /dev/vdb (root)"};
  EXPECT_EQ(transcript, expected);
  ::close(listener);
}

// The unlocker asks through the shared prompt with no console at all: a wrong passphrase sent by
// a login is a try like one typed on the console, Ctrl-D (the pipe's end) the next, and the
// device's tries= then ends it.
TEST(SharedPrompt, ALoginsAnswersCountAsTries) {
  struct Case {
    std::string name;
    std::string options;
    std::string typed;
    std::string outcome;  // "unlocked", or the error
    size_t runs;          // of cryptsetup
  };
  const Case cases[] = {
      {"wrong, then right", "luks", "wrong\nright\n", "unlocked", 2},
      {"one try: wrong ends it", "luks,tries=1", "wrong\nright\n",
       "failed to unlock /dev/vdb (root): wrong passphrase 1 time", 1},
      {"the end of input is a try", "luks,tries=2", "wrong\n",
       "failed to unlock /dev/vdb (root): wrong passphrase 2 times", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    const std::string socket = tmp.path("unlock.sock");
    const int listener = listen_on(socket);
    ASSERT_GE(listener, 0);
    Transcript transcript;
    FakeConsole local(transcript, {}, false);
    FakeCommandRunner runner(transcript, {"cryptsetup"},
                             {{"cryptsetup", [](const std::vector<std::string>&, std::optional<std::string_view> in) {
                                 return Result<int>(in == "right" ? 0 : kWrongPassphrase);
                               }}});
    class NoDisks : public BlockDevices {
     public:
      std::vector<BlockDevice> list() const override { return {}; }
      bool is_block_device(const std::string&) const override { return false; }
      std::optional<ProbeResult> probe(const std::string&) const override { return std::nullopt; }
    } disks;
    class NoKeyDevices : public KeyDevices {
     public:
      std::optional<std::string> mount(const RootSpec&, const std::string&) override { return std::nullopt; }
      void release() override {}
    } key_devices;
    std::string said;
    Login login(socket);
    login.type(c.typed);
    if (c.typed.find("right") == std::string::npos) ::close(login.input[1]), login.input[1] = -1;
    {
      SharedPrompt prompt(local, -1, -1, listener);
      LuksUnlocker unlocker(runner, prompt, disks, key_devices, "", "");
      const LuksTarget target{"/dev/vdb", "", "root", parse_crypttab_options(c.options)};
      const auto unlocked = unlocker.unlock(target, {}, StorageOptions{});
      if (c.outcome == "unlocked") {
        ASSERT_TRUE(unlocked.has_value()) << unlocked.error().chain();
        EXPECT_TRUE(*unlocked);
      } else {
        ASSERT_FALSE(unlocked.has_value());
        EXPECT_EQ(unlocked.error().chain(), c.outcome);
      }
    }
    said = login.ended();
    EXPECT_EQ(login.status, 0);
    size_t runs = 0;
    for (const auto& line : transcript) runs += line.starts_with("$ cryptsetup open");
    EXPECT_EQ(runs, c.runs) << testing::shown_transcript(transcript);
    EXPECT_NE(said.find("tovrel-init: the init asks no more passphrases for now"), std::string::npos) << said;
    if (c.outcome == "unlocked") {
      EXPECT_NE(said.find("tovrel-init: wrong passphrase for /dev/vdb (root), try again\n"), std::string::npos) << said;
      EXPECT_NE(said.find("tovrel-init: unlocked /dev/vdb (root)\n"), std::string::npos) << said;
    }
    ::close(listener);
  }
}

}  // namespace
}  // namespace tovrel::init
