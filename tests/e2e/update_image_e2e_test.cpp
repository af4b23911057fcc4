// packaging/update-image as the kernel hooks run it, with a stand-in for tovrel that writes a
// newc archive (which the built tovrel-ls lists as it lists an image) or hangs mid-build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testing::read_file;

// Builds like tovrel: initramfs-linux-<version>.img in its working directory, created with the
// umask's mode. With FAKE_STARTED set it writes part of one, says so there and hangs instead;
// with FAKE_ERROR, it writes part of one, prints that error line and fails as tovrel does.
constexpr std::string_view kFakeTovrel = R"(#!/bin/sh
out="$PWD/initramfs-linux-$1.img"
if [ -n "${FAKE_ERROR:-}" ]; then
  printf partial > "$out"
  echo "error: $FAKE_ERROR" >&2
  exit 1
fi
if [ -n "${FAKE_STARTED:-}" ]; then
  printf partial > "$out"
  echo $$ > "$FAKE_STARTED.part" && mv "$FAKE_STARTED.part" "$FAKE_STARTED"
  exec sleep 1000
fi
cd "$FAKE_TREE" && find etc | cpio -o -H newc --quiet > "$out"
)";

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

class UpdateImageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("bin/tovrel", kFakeTovrel, 0755);
    t_.mkdir("boot");
    t_.write("boot/initrd.img-6.1", "earlier image");
  }

  // Runs update-image for 6.1 with `mask` as its umask; with `signal`, sends it that signal once
  // the stand-in has started, as a user or service manager would.
  Outcome update(mode_t mask, int signal = 0) {
    const fs::path err = t_.path("stderr");
    const fs::path started = t_.path("started");
    const pid_t pid = ::fork();
    if (pid == 0) {
      // As a hook starts it: default signal handling, its own umask.
      for (const int s : {SIGHUP, SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
      ::umask(mask);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDERR_FILENO);
      ::setenv("TOVREL", t_.path("bin/tovrel").c_str(), 1);
      ::setenv("TOVREL_LS", TOVREL_LS_BINARY, 1);
      ::setenv("FAKE_TREE", t_.path("tree").c_str(), 1);
      if (signal) ::setenv("FAKE_STARTED", started.c_str(), 1);
      if (!error_.empty()) ::setenv("FAKE_ERROR", error_.c_str(), 1);
      ::execlp("sh", "sh", TOVREL_SOURCE_DIR "/packaging/update-image", "6.1", t_.path("boot/initrd.img-6.1").c_str(),
               static_cast<char*>(nullptr));
      _exit(127);
    }
    Outcome run;
    int status = 0;
    if (signal) {
      while (!fs::exists(started) && ::waitpid(pid, &status, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fs::exists(started)) ::kill(pid, signal);
    }
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = read_file(err);
    if (signal && fs::exists(started)) {
      // The stand-in was ended with it.
      const pid_t fake = std::stoi(read_file(started));
      EXPECT_NE(::kill(fake, 0), 0) << "the build still runs";
    }
    return run;
  }

  std::vector<std::string> left_in_boot() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(t_.path("boot"))) names.push_back(entry.path().filename());
    return names;
  }

  mode_t image_mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(t_.path("boot/initrd.img-6.1").c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TempTree t_;
  std::string error_;  // the error the stand-in fails with, if any
};

// A build that fails (a crypttab line the image cannot open, say) leaves the earlier image as it
// was: tovrel's error line, then what update-image did, and tovrel's exit status. Without an
// earlier image the last line says that no image was made, and nothing is left in /boot.
TEST_F(UpdateImageE2e, AFailedBuildKeepsTheEarlierImage) {
  error_ = "stage 'storage' failed: /etc/crypttab line 1 (cryptroot UUID=ae2490a9 none keyscript=/bin/x): keyscript= "
           "runs a program for the key, which the image does not carry";
  const std::string image = t_.path("boot/initrd.img-6.1").string();
  const struct Case {
    const char* name;
    bool earlier;
    std::string last_line;
    std::vector<std::string> left;
  } cases[] = {
      {"an earlier image", true, "tovrel: no new image for kernel 6.1; " + image + " left as it was\n",
       {"initrd.img-6.1"}},
      {"no earlier image", false, "tovrel: no image was made for kernel 6.1: there is none at " + image + "\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.earlier) {
      t_.write("boot/initrd.img-6.1", "earlier image");
    } else {
      fs::remove(image);
    }
    const Outcome run = update(022);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: " + error_ + "\n" + c.last_line);
    EXPECT_EQ(left_in_boot(), c.left);
    EXPECT_EQ(read_file(image), c.earlier ? "earlier image" : "");
  }
}

// A TERM, INT or HUP ends the build and leaves /boot as it was: no half-written image beside it.
TEST_F(UpdateImageE2e, SignalsLeaveNothingBehind) {
  for (const auto& [signal, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}, std::pair{SIGHUP, 129}}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(t_.path("started"));
    const Outcome run = update(022, signal);
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_EQ(run.err, "tovrel: interrupted: no new image for kernel 6.1; " + t_.path("boot/initrd.img-6.1").string() +
                           " left as it was\n");
    EXPECT_EQ(left_in_boot(), std::vector<std::string>{"initrd.img-6.1"});
    EXPECT_EQ(read_file(t_.path("boot/initrd.img-6.1")), "earlier image");
  }
}

// The image's mode follows the umask, unless it holds a file that not everyone on the host may
// read: then it is 0600, and a line says which file.
TEST_F(UpdateImageE2e, ModeFollowsTheUmaskOrKeepsSecretsPrivate) {
  struct File {
    std::string path;
    int mode;
  };
  const struct Case {
    const char* name;
    mode_t umask;
    std::vector<File> files;
    mode_t want;
    std::string secret;  // the file the message names
  } cases[] = {
      {"umask 022", 022, {{"etc/a", 0644}}, 0644, ""},
      {"umask 027", 027, {{"etc/a", 0644}}, 0640, ""},
      {"umask 077", 077, {{"etc/a", 0755}}, 0600, ""},
      {"umask 000: writable by no one else", 000, {{"etc/a", 0644}}, 0644, ""},
      {"umask 002", 002, {{"etc/a", 0644}}, 0644, ""},
      {"a key only its owner reads", 022, {{"etc/a", 0644}, {"etc/keys/root.key", 0600}}, 0600, "/etc/keys/root.key"},
      {"a key its group reads", 002, {{"etc/keys/root.key", 0640}}, 0600, "/etc/keys/root.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t_.path("tree"));
    for (const auto& file : c.files) t_.write("tree/" + file.path, "x", file.mode);
    const Outcome run = update(c.umask);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(image_mode(), c.want);
    EXPECT_EQ(left_in_boot(), std::vector<std::string>{"initrd.img-6.1"});
    const std::string note = c.secret.empty() ? "" :
        "update-image: the image holds " + c.secret + ", which is not readable by all on the host: writing " +
        t_.path("boot/initrd.img-6.1").string() + " with mode 0600\n";
    EXPECT_EQ(run.err, note);
  }
}

}  // namespace
}  // namespace tovrel
