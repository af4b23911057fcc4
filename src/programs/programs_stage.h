#pragma once
// The host programs and files the configuration file names (`programs`, `files`). Naming /bin/sh
// among the programs gives the init a rescue shell when the userland has none.

#include "driver/stage.h"

namespace tovrel {

class ProgramsModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "programs"; }
  Result<void> apply(const BuildConfig& config, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
