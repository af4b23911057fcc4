#pragma once
// One build stage: adds its part of the image to the archive. Stages hold no state; they read the
// configuration and the host plan, and never what another stage put in the archive.

#include <ostream>
#include <string_view>

#include "archive/archive_builder.h"
#include "cli/build_config.h"
#include "formats/error.h"
#include "stages/host_plan.h"

namespace tovrel {

// What every stage of one run is given. All three outlive the run's stages.
struct BuildContext {
  const BuildConfig& config;
  const HostPlan& plan;      // what the host says, read once before the first stage
  std::ostream& diagnostics;  // every "warning: " and "note: " line of the stages: the run's error stream
};

class InitramfsModule {
 public:
  virtual ~InitramfsModule() = default;
  // The fixed name used in messages ("stage '<name>' failed").
  virtual std::string_view name() const = 0;
  // A failing stage may leave entries behind: the build is abandoned and nothing is written.
  virtual Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const = 0;
};

}  // namespace tovrel
