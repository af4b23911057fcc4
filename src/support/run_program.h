#pragma once
// Running a program of the host and collecting what it writes: one way for every program the
// generator runs (uname, loadkeys, sbsign), never through a shell.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/error.h"

namespace tovrel {

// Where a program's standard output or error goes.
enum class ProgramOutput {
  kCapture,   // into the result
  kDiscard,   // /dev/null
  kPass,      // this program's own
  kToOutput,  // standard error only: into the captured standard output, as the two came
};

struct ProgramRun {
  // argv[0] is the program: a path, or with `search_path` a name looked for on PATH.
  std::vector<std::string> argv;
  bool search_path = false;
  // Its standard input: these bytes through a pipe, then its end; none: /dev/null.
  std::optional<std::string> input = std::nullopt;
  ProgramOutput out = ProgramOutput::kCapture;
  ProgramOutput err = ProgramOutput::kCapture;
  // Descriptors of this program that it gets as other numbers: {its number (3 and up), ours}.
  std::vector<std::pair<int, int>> descriptors = {};
  // While it runs, a TERM, INT or HUP that ends this program is passed on to it, and it is
  // waited for before the temporaries are removed (removed_on_signal.h).
  bool ended_on_signal = false;
  // How messages name it; argv[0] when empty.
  std::string name = "";
};

struct ProgramResult {
  int status = 0;       // as waitpid reports it
  std::string out, err; // what it wrote, where captured

  // Whether it exited with status 0.
  bool succeeded() const;
  // "exit status 1", "signal 9".
  std::string ending() const;
};

// Runs the program and waits for it, reading its outputs as it writes them (all at once, so
// that none fills while another is read). Fails, with the system's reason, when it cannot be
// started ("failed to run <name>") or waited for ("failed to wait for <name>"); how it ended is
// the result's, whatever it was.
Result<ProgramResult> run_program(const ProgramRun& run);

}  // namespace tovrel
