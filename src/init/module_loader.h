#pragma once
// Loading the image's modules in a process of their own: those the machine asks for (see
// LoadOrder), as its devices appear, while process 1 waits for the root and mounts it as soon
// as what it needs is loaded. Before the switch to the real root the loader is stopped; what it
// did not load is left to the real system's udev.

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
  // image's /etc/modprobe.d give them. It loads the modules of kModulesAlwaysPath, those the
  // command line gives parameters to or names with rd.modules-load=, and the drivers of the
  // devices present and of those that appear, until stop(). Without a process of its own it
  // loads every module at once. Its messages, including a failure to start, go to the console
  // until hand_over().
  explicit ModuleLoader(const std::string& list_path);
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // Asks for the modules of these file system types ("*": of every type).
  void prefer_fs_types(const std::vector<std::string>& types);
  // From now on the loader's messages go to the kernel log, where the real system's journal
  // finds them, not to the console.
  void hand_over();

  // Waits up to `timeout` for news from the loader, and takes it in.
  void wait(std::chrono::milliseconds timeout);

  // How many modules the loader has dealt with so far, loaded or not.
  unsigned progress() const { return progress_; }
  // True once the loader has ended (see trouble()).
  bool finished() const { return finished_; }
  // True when the loader has ended, or has loaded all it was asked for so far and waits for
  // devices: until a device appears, nothing more will load.
  bool idle() const { return finished_ || idle_; }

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

  // Asks the loader to end once the module it is inserting, if any, is in, and the modules named
  // for loading (kModulesAlwaysPath, the command line) are: what devices asked for and is not
  // in yet is left to the real system. See loader_wait.h for the wait.
  void stop();

 private:
  void take_news(bool block);
  void take_line(std::string_view line);
  void send(const std::string& line);
  void ended();

  pid_t pid_ = -1;
  int socket_ = -1;
  unsigned progress_ = 0;
  bool finished_ = false;
  bool idle_ = false;
  unsigned requests_ = 0;  // sent to the loader
  std::string pending_;
  std::optional<Loading> loading_;
  std::map<std::string, int, std::less<>> failures_;
  std::set<std::string, std::less<>> dealt_with_;
  std::string trouble_;
};

}  // namespace tovrel::init
