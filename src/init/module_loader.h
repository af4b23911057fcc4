#pragma once
// Loading the image's modules in a process of their own. Process 1 mounts the root as soon as
// what it needs is loaded and hands over to the real init; the loader goes on with the rest in
// the background, holding the files it has still to load, so that freeing the initramfs does
// not take them away.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovrel::init {

class ModuleLoader {
 public:
  // Forks the loader for the modules that `list_path` names, in an order that keeps each after
  // what it needs (see LoadOrder). Its messages, including a failure to start, go to the console.
  explicit ModuleLoader(const std::string& list_path);
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // Asks for the modules of these file system types next.
  void prefer_fs_types(const std::vector<std::string>& types);

  // Waits up to `timeout` for news from the loader, and takes it in.
  void wait(std::chrono::milliseconds timeout);

  // How many modules the loader has dealt with so far, loaded or not.
  unsigned progress() const { return progress_; }
  // True once every module has been dealt with.
  bool finished() const { return finished_; }

  // Blocks until the loader holds open every module file it has still to load, or has ended.
  void wait_until_files_held();

 private:
  void take_news(bool block);

  pid_t pid_ = -1;
  int socket_ = -1;
  unsigned progress_ = 0;
  bool finished_ = false;
  bool files_held_ = false;
};

}  // namespace tovrel::init
