#pragma once
// Loading the image's modules in a process of their own. Process 1 mounts the root as soon as
// what it needs is loaded and hands over to the real init; the loader goes on with the rest in
// the background, holding the files it has still to load, so that freeing the initramfs does
// not take them away.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrel::init {

class ModuleLoader {
 public:
  using Clock = std::chrono::steady_clock;

  // Forks the loader for the modules that `list_path` names, in an order that keeps each after
  // what it needs (see LoadOrder), with the parameters that the kernel command line and the
  // image's /etc/modprobe.d give them. Its messages, including a failure to start, go to the
  // console until hand_over().
  explicit ModuleLoader(const std::string& list_path);
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // Asks for the modules of these file system types next.
  void prefer_fs_types(const std::vector<std::string>& types);
  // The root is mounted: the rest may load at a lower priority, behind the real system.
  void root_mounted();
  // From now on the loader's messages go to the kernel log, where the real system's journal
  // finds them, not to the console.
  void hand_over();

  // Waits up to `timeout` for news from the loader, and takes it in.
  void wait(std::chrono::milliseconds timeout);

  // How many modules the loader has dealt with so far, loaded or not.
  unsigned progress() const { return progress_; }
  // True once the loader has ended, having dealt with every module or not (see trouble()).
  bool finished() const { return finished_; }

  struct Loading {
    std::string module;
    Clock::time_point since;
  };
  // The module the loader is loading now, and since when.
  std::optional<Loading> loading() const { return loading_; }

  // The error with which module `name` (as the kernel names it) failed to load, if it did.
  std::optional<int> failure_of(const std::string& name) const;

  // Whether the loader has dealt with module `name` (as the kernel names it), loaded or not.
  bool dealt_with(const std::string& name) const { return dealt_with_.contains(name); }

  // Why the loader ended before dealing with every module, if it did.
  const std::string& trouble() const { return trouble_; }

  // Blocks until the loader holds open every module file it has still to load, or has ended.
  void wait_until_files_held();

 private:
  void take_news(bool block);
  void take_line(std::string_view line);
  void send(const std::string& line);
  void ended();

  pid_t pid_ = -1;
  int socket_ = -1;
  unsigned progress_ = 0;
  bool finished_ = false;
  bool files_held_ = false;
  std::string pending_;
  std::optional<Loading> loading_;
  std::map<std::string, int, std::less<>> failures_;
  std::set<std::string, std::less<>> dealt_with_;
  std::string trouble_;
};

}  // namespace tovrel::init
