#include "stages/programs_stage.h"

#include "programs/host_programs.h"

namespace tovrel {
namespace fs = std::filesystem;

constexpr const char* kShell = "/bin/sh";

Result<void> ProgramsModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  std::vector<fs::path> programs(config.programs.begin(), config.programs.end());
  // The userland's own shell, when it brings one, is the image's; else the host's. A host without
  // a shell makes an image without one; the init then says so when a boot fails.
  const auto& userland = context.plan.userland;
  const bool userland_shell = userland && image_holds(*userland, kShell);
  const auto host_shell = config.host.canonical(kShell);
  if (!userland_shell && host_shell && config.host.is_regular_file(*host_shell)) {
    programs.push_back(kShell);
  }
  if (auto r = add_host_programs(programs, config.host, context.plan.ld_so_conf_dirs, archive); !r) return r;
  const std::vector<fs::path> files(config.files.begin(), config.files.end());
  return add_host_files(files, config.host, archive);
}

}  // namespace tovrel
