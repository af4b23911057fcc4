/*
 * Waits on the module loader by polling it, giving up by how long it has been quiet and not by
 * total time. Each round of wait_for_loader and stop_loader has LoaderNews take in the loader's
 * progress, tests the quiet time, lets SlowModuleNotice speak, then calls the loader's own wait.
 * The first loop ends when the loader is idle, the second when it has finished after stop().
 */
#include "init/loader_wait.h"

#include <algorithm>

#include "init/console.h"

namespace tovrel::init {

using Clock = ModuleLoader::Clock;

long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void SlowModuleNotice::check(const ModuleLoader& loader) {
  const auto loading = loader.loading();
  if (!loading) return;
  // A different start time counts as a new load even under the same name, so its threshold starts
  // again at kSlowModule.
  if (loading->module != module_ || loading->since != since_) {
    module_ = loading->module;
    since_ = loading->since;
    next_ = kSlowModule;
  }
  const auto taken = Clock::now() - since_;
  if (taken < next_) return;
  say("still loading " + module_ + " after " + std::to_string(whole_seconds(taken)) + " s");
  // One long load is thus reported at about 5, 10, 20 and 40 s.
  next_ *= 2;
}

LoaderNews::LoaderNews(const ModuleLoader& loader)
    : loader_(loader), progress_(loader.progress()), at_(Clock::now()) {}

void LoaderNews::update(std::optional<Clock::time_point> ended_at) {
  if (loader_.idle() && !done_) {
    done_ = true;
    at_ = ended_at.value_or(Clock::now());
  } else if (loader_.progress() != progress_) {
    progress_ = loader_.progress();
    at_ = Clock::now();
  }
  // A device that appeared gave the loader more to do.
  if (!loader_.idle()) done_ = false;
}

// With a limit of 2 s this gives 5 s until the loader is found done, then 2 s.
Clock::duration LoaderNews::quiet_limit(std::chrono::seconds limit) const {
  return done_ ? Clock::duration(limit) : std::max<Clock::duration>(limit, kSlowModule);
}

std::string loader_state(const ModuleLoader& loader) {
  if (const auto loading = loader.loading()) {
    return "; the module loader has been loading " + loading->module + " for " +
           std::to_string(whole_seconds(Clock::now() - loading->since)) + " s";
  }
  if (!loader.trouble().empty()) return "; " + loader.trouble();
  return "";
}

bool wait_for_loader(ModuleLoader& loader, const std::string& what, std::chrono::seconds limit, bool forever) {
  LoaderNews news(loader);
  // Taken before the first update(), while done_ is still false, so a limit below kSlowModule is
  // raised to it for the whole wait.
  const auto quiet_limit = news.quiet_limit(limit);
  SlowModuleNotice slow;
  while (!loader.idle()) {
    news.update();
    if (!forever && news.quiet() >= quiet_limit) {
      say("the module loader has loaded nothing for " + std::to_string(whole_seconds(quiet_limit)) +
          " s: going on with " + what + " with the modules loaded so far" + loader_state(loader));
      return false;
    }
    slow.check(loader);
    loader.wait(std::chrono::milliseconds(10));
  }
  return true;
}

bool stop_loader(ModuleLoader& loader) {
  loader.stop();
  SlowModuleNotice slow;
  // Made after stop(), so the quiet time counts from the request to stop.
  LoaderNews news(loader);
  while (!loader.finished()) {
    news.update();
    if (news.quiet() >= kStopLimit) {
      say("warning: the module loader made no progress for " + std::to_string(whole_seconds(news.quiet())) +
          " s" + loader_state(loader) + ": switching without it");
      return false;
    }
    slow.check(loader);
    loader.wait(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tovrel::init
