/*
 * Runs small real programs through run_program and compares what comes back: the bytes of each
 * output, the way the program ended, and the files behind descriptors it was handed. Failure to
 * start is tested apart, since it arrives as an error result and not as an ending. The tests share
 * no state.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// Each row a program and how it is run: what it reads, what comes back from each output, and
// how it ended. /bin/sh plays the programs.
TEST(RunProgram, KeepsEachOutputApartAndTellsHowItEnded) {
  // A Linux pipe holds 64 KiB by default, so 300000 bytes cannot be written in one go. With tee
  // echoing them to both outputs, feeding all the input before reading would block both sides for
  // good; /bin/true leaves most of it unread, which must still count as success.
  const std::string kMuch(300000, 'x');  // more than a pipe holds
  const struct Case {
    const char* name;
    ProgramRun run;
    std::string out, err, ending;
  } cases[] = {
      {"BothOutputsAndTheStatus", {.argv = {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}}, "out", "err",
       "exit status 3"},
      {"InputBytesThenItsEnd", {.argv = {"/bin/cat"}, .input = "line 1\nline 2"}, "line 1\nline 2", "", "exit status 0"},
      {"NoInputIsDevNull", {.argv = {"/bin/cat"}}, "", "", "exit status 0"},
      {"InputItNeverReads", {.argv = {"/bin/true"}, .input = kMuch}, "", "", "exit status 0"},
      {"MuchOnBothAtOnce",
       {.argv = {"/bin/sh", "-c", "tee /dev/stderr"}, .input = kMuch}, kMuch, kMuch, "exit status 0"},
      {"ErrorIntoOutputInOrder",
       {.argv = {"/bin/sh", "-c", "echo a; echo b >&2; echo c"}, .err = ProgramOutput::kToOutput}, "a\nb\nc\n", "",
       "exit status 0"},
      {"ErrorDiscarded", {.argv = {"/bin/sh", "-c", "echo a; echo b >&2"}, .err = ProgramOutput::kDiscard}, "a\n", "",
       "exit status 0"},
      {"OutputDiscarded", {.argv = {"/bin/sh", "-c", "echo a; echo b >&2"}, .out = ProgramOutput::kDiscard}, "", "b\n",
       "exit status 0"},
      {"FoundOnThePath", {.argv = {"sh", "-c", "printf %s \"$0\""}, .search_path = true}, "sh", "", "exit status 0"},
      {"KilledBySignal", {.argv = {"/bin/sh", "-c", "kill -9 $$"}}, "", "", "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_program(c.run);
    ASSERT_OK(ran);
    // Sizes are compared first and the contents only as a truth value, so that a mismatch prints
    // two numbers and not 300000 characters.
    EXPECT_EQ(ran->out.size(), c.out.size());
    EXPECT_TRUE(ran->out == c.out);
    EXPECT_EQ(ran->err.size(), c.err.size());
    EXPECT_TRUE(ran->err == c.err);
    EXPECT_EQ(ran->ending(), c.ending);
    // Both a nonzero exit status and a signal count as failure.
    EXPECT_EQ(ran->succeeded(), c.ending == "exit status 0");
  }
}

TEST(RunProgram, AProgramThatIsNotThereIsAnErrorNamingIt) {
  // Without a `name` the message shows argv[0]; the second case shows that `name` takes its place.
  // Error 2 is ENOENT.
  EXPECT_EQ(error_chain(run_program({.argv = {"/nonexistent/loadkeys", "-b"}})),
            "failed to run /nonexistent/loadkeys: No such file or directory (os error 2)");
  EXPECT_EQ(error_chain(run_program({.argv = {"tovrel-no-such-program"}, .search_path = true, .name = "uname"})),
            "failed to run uname: No such file or directory (os error 2)");
}

// The descriptors handed over arrive as the numbers asked, even where ours and theirs cross.
TEST(RunProgram, HandsOverDescriptorsAsTheNumbersAsked) {
  TempTree tree;
  const int a = ::open(tree.path("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open(tree.path("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Ours at 3 and 4 and theirs the other way round, when those numbers are free here.
  const int low_a = ::fcntl(a, F_DUPFD_CLOEXEC, 3), low_b = ::fcntl(b, F_DUPFD_CLOEXEC, 3);
  // Each pair is the number in the child, then the descriptor here: 3 is b's file, so "three" must
  // land in b. Ours are close-on-exec, so the child gets them only by being handed them.
  auto ran = run_program({.argv = {"/bin/sh", "-c", "echo three >&3; echo four >&4"},
                          .descriptors = {{3, low_b}, {4, low_a}}});
  ::close(low_a);
  ::close(low_b);
  ::close(a);
  ::close(b);
  // Checked after the closes, because a failed ASSERT returns at once and would leave the
  // descriptors open.
  ASSERT_OK(ran);
  EXPECT_TRUE(ran->succeeded()) << ran->ending() << ": " << ran->err;
  EXPECT_EQ(testing::read_file(tree.path("a")), "four\n");
  EXPECT_EQ(testing::read_file(tree.path("b")), "three\n");
}

}  // namespace
}  // namespace tovrel
