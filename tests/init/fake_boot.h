#pragma once
// The console and the image's programs as the init's storage tests play them: what the init
// says, asks and runs goes, in order, into one transcript that a test compares whole.

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "formats/error.h"
#include "init/command_runner.h"
#include "init/console.h"

namespace tovrel::testing {

using Transcript = std::vector<std::string>;

// What is typed at the prompts, one entry an answer: the line, or kCtrlD (end of input), or
// kEchoOn (a console whose echo cannot be turned off). An empty line never comes back from a
// prompt (read_passphrase asks again), so it has no entry.
inline constexpr std::string_view kCtrlD = "^D";
inline constexpr std::string_view kEchoOn = "<echo stays on>";

// A console: each line said is written to the transcript as it is, each prompt as "> <prompt>"
// followed by what is typed. Running out of answers fails the test.
class FakeConsole : public init::BootConsole {
 public:
  FakeConsole(Transcript& transcript, std::vector<std::string> typed, bool usable = true)
      : transcript_(transcript), typed_(typed.begin(), typed.end()), usable_(usable) {}

  void say(std::string_view line) override { transcript_.emplace_back(line); }
  bool usable() const override { return usable_; }
  init::Answer ask(std::string_view prompt, init::Secret& secret) override {
    if (typed_.empty()) {
      ADD_FAILURE() << "asked '" << prompt << "' with nothing left to type";
      errno = EIO;
      return init::Answer::ReadFailed;
    }
    const std::string typed = typed_.front();
    typed_.pop_front();
    transcript_.push_back("> " + std::string(prompt) + typed);
    if (typed == kCtrlD) return init::Answer::EndOfInput;
    if (typed == kEchoOn) return init::Answer::EchoStaysOn;
    for (const char c : typed) secret.push(c);
    return init::Answer::Line;
  }

  // Whatever was not typed at a prompt.
  size_t left() const { return typed_.size(); }

 private:
  Transcript& transcript_;
  std::deque<std::string> typed_;
  bool usable_;
};

// The image's programs: each run is written to the transcript as "$ <program> <args...>", with
// " <<< '<input>'" when it reads bytes, and answered by `answer`, else with status 0.
class FakeCommandRunner : public init::CommandRunner {
 public:
  using Answer = std::function<Result<int>(const std::vector<std::string>& args, std::optional<std::string_view> input)>;

  FakeCommandRunner(Transcript& transcript, std::set<std::string> programs, std::map<std::string, Answer> answers = {})
      : transcript_(transcript), programs_(std::move(programs)), answers_(std::move(answers)) {}

  bool has(const std::string& program) const override { return programs_.contains(program); }

  Result<int> run(const std::string& program, const std::vector<std::string>& args,
                  std::optional<std::string_view> input) override {
    std::string line = "$ " + program;
    for (const auto& arg : args) line += " " + arg;
    if (input) line += " <<< '" + std::string(*input) + "'";
    transcript_.push_back(line);
    // As the image's runner says it.
    if (!has(program)) return fail(program + " is not in this image");
    const auto answer = answers_.find(program);
    return answer == answers_.end() ? 0 : answer->second(args, input);
  }

 private:
  Transcript& transcript_;
  std::set<std::string> programs_;
  std::map<std::string, Answer> answers_;
};

// The transcript as a failure shows it, one entry a line.
inline std::string shown_transcript(const Transcript& transcript) {
  std::string text;
  for (const auto& line : transcript) text += "  " + line + "\n";
  return text;
}

}  // namespace tovrel::testing
