#pragma once
// What a run has made and must not leave behind when TERM, INT or HUP ends it: a temporary file
// beside an output, a directory of its own, a child process writing for it. The handlers remove
// them, and the signal then ends the program as it would have without them.

#include <sys/types.h>

#include <filesystem>

namespace tovrel {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP; a signal that was ignored when the
// program started stays ignored.
void remove_temporaries_on_signal();

// Keeps `path` registered for removal while the guard lives: a file (unlinked), or a directory
// that holds only files (its files, then itself). At most a few are registered at once; a path
// that does not fit is not registered.
class RemovedOnSignal {
 public:
  enum class Kind { kFile, kDirectory };
  explicit RemovedOnSignal(const std::filesystem::path& path, Kind kind = Kind::kFile);
  ~RemovedOnSignal();
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

 private:
  int slot_;
};

// Keeps `pid` registered while the guard lives: a signal is passed on to it, and it is waited for
// before anything is removed, so that it writes nothing more.
class ChildEndedOnSignal {
 public:
  explicit ChildEndedOnSignal(pid_t pid);
  ~ChildEndedOnSignal();
  ChildEndedOnSignal(const ChildEndedOnSignal&) = delete;
  ChildEndedOnSignal& operator=(const ChildEndedOnSignal&) = delete;
};

}  // namespace tovrel
