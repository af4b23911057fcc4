#pragma once
// The host programs and files the configuration file names (`programs`, `files`), and the rescue
// shell: the init starts /bin/sh when the boot fails, so an image whose userland has none gets
// the host's, with what it needs to run.

#include "stages/stage.h"

namespace tovrel {

class ProgramsModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "programs"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
