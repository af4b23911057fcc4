/*
 * Passes the configured programs, then the configured files, to the host_programs functions as
 * fs::path lists; when the programs fail, that error is returned and the files are not tried.
 */
#include "programs/programs_stage.h"

#include "programs/host_programs.h"

namespace tovrel {
namespace fs = std::filesystem;

Result<void> ProgramsModule::apply(const BuildConfig& config, ArchiveBuilder& archive) const {
  const std::vector<fs::path> programs(config.programs.begin(), config.programs.end());
  if (auto r = add_host_programs(programs, config.host, archive); !r) return r;
  const std::vector<fs::path> files(config.files.begin(), config.files.end());
  return add_host_files(files, config.host, archive);
}

}  // namespace tovrel
