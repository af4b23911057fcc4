#pragma once
// One build stage: adds its part of the image to the archive. Stages hold no state.

#include <string_view>

#include "archive/archive_builder.h"
#include "cli/build_config.h"
#include "formats/error.h"

namespace tovrel {

class InitramfsModule {
 public:
  virtual ~InitramfsModule() = default;
  // The fixed name used in messages ("stage '<name>' failed").
  virtual std::string_view name() const = 0;
  // A failing stage may leave entries behind: the build is abandoned and nothing is written.
  virtual Result<void> apply(const BuildConfig& config, ArchiveBuilder& archive) const = 0;
};

}  // namespace tovrel
