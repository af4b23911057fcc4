#pragma once
// Waiting on the module loader as every wait of the init does: a word about a module that takes
// long, and no limit while the loader makes progress.

#include <chrono>
#include <optional>
#include <string>

#include "init/module_loader.h"

namespace tovrel::init {

// Say that the init is still waiting once this much time has passed without the device.
inline constexpr auto kQuietWait = std::chrono::seconds(1);

// Say which module the loader is still on once it has taken this long, then at twice, four
// times... as long.
inline constexpr auto kSlowModule = std::chrono::seconds(5);

long whole_seconds(ModuleLoader::Clock::duration d);

// Says which module the loader has been on for long.
class SlowModuleNotice {
 public:
  void check(const ModuleLoader& loader);

 private:
  std::string module_;
  ModuleLoader::Clock::time_point since_;
  ModuleLoader::Clock::duration next_ = kSlowModule;
};

// The loader's news, for a wait that gives up only once the loader has gone quiet: when it last
// loaded a module, or went idle (see ModuleLoader::idle()).
class LoaderNews {
 public:
  explicit LoaderNews(const ModuleLoader& loader);
  // Takes in what the loader did since the last call; once a round of the wait. A loader found
  // ended counts as quiet since `ended_at` when given (an earlier wait's last news), or from now.
  void update(std::optional<ModuleLoader::Clock::time_point> ended_at = std::nullopt);
  // Whether the loader is idle (or ended): what it was asked for is loaded.
  bool loader_done() const { return done_; }
  // How long the loader has been quiet.
  ModuleLoader::Clock::duration quiet() const { return ModuleLoader::Clock::now() - at_; }
  // How long a wait of `limit` lets it be quiet: `limit` once it has ended, and at least
  // kSlowModule while a module may still be loading.
  ModuleLoader::Clock::duration quiet_limit(std::chrono::seconds limit) const;

 private:
  const ModuleLoader& loader_;
  unsigned progress_;
  ModuleLoader::Clock::time_point at_;
  bool done_ = false;
};

// What the loader is doing, for a message about giving up: "; the module loader has been
// loading <module> for <n> s", its trouble, or nothing.
std::string loader_state(const ModuleLoader& loader);

// Waits until the loader is idle, for `what` ("the storage layers"). The limit is the root's:
// none while the loader makes progress, and once it has made none for `limit` (at least
// kSlowModule, never with `forever`) the wait ends with a word. True when the loader is idle.
bool wait_for_loader(ModuleLoader& loader, const std::string& what, std::chrono::seconds limit, bool forever);

// How long the switch waits on a loader that makes no progress. A module whose insert never
// returns must not hold the boot: it goes on without it, and the module's file stays open in the
// loader's process, which ends when the insert does.
inline constexpr auto kStopLimit = std::chrono::seconds(30);

// Stops the loader and waits until it has ended: a module it is inserting gets in first, and a
// word is said about one that takes long. After kStopLimit without progress the wait ends with a
// warning. True when the loader ended.
bool stop_loader(ModuleLoader& loader);

}  // namespace tovrel::init
