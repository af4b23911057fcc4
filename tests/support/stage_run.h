#pragma once
// Runs one stage as the driver does: with the host plan read for its configuration.

#include <iostream>
#include <ostream>

#include "driver/plan_reader.h"
#include "stages/stage.h"

namespace tovrel::testing {

inline Result<void> apply_stage(const InitramfsModule& stage, const BuildConfig& config, ArchiveBuilder& archive,
                                std::ostream& diagnostics = std::cerr) {
  const HostPlan plan = read_host_plan(config);
  return stage.apply(BuildContext{config, plan, diagnostics}, archive);
}

}  // namespace tovrel::testing
