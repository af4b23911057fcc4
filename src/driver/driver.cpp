#include "driver/driver.h"

#include "archive/zstd_image.h"
#include "firmware/microcode.h"
#include "stages/kernel_modules.h"
#include "programs/library_search.h"
#include "stages/programs_stage.h"
#include "programs/symbol_versions.h"
#include "stages/backend_tools.h"
#include "stages/base_layout.h"
#include "stages/console_keymap.h"
#include "stages/init_binary.h"
#include "stages/storage_setup.h"
#include "support/removed_on_signal.h"

namespace tovrel {

std::vector<std::unique_ptr<InitramfsModule>> make_stages() {
  std::vector<std::unique_ptr<InitramfsModule>> stages;
  stages.push_back(std::make_unique<BaseLayoutModule>());
  stages.push_back(std::make_unique<InitBinaryModule>());
  stages.push_back(std::make_unique<BackendToolsModule>());
  stages.push_back(std::make_unique<ProgramsModule>());
  stages.push_back(std::make_unique<KernelModulesModule>());
  stages.push_back(std::make_unique<StorageSetupModule>());
  stages.push_back(std::make_unique<ConsoleKeymapModule>());
  return stages;
}

Result<std::string> build_image(const BuildConfig& config, uint32_t mtime, const std::filesystem::path& directory) {
  ArchiveBuilder archive(mtime);
  for (const auto& stage : make_stages()) {
    if (auto r = stage->apply(config, archive); !r) {
      return fail(std::move(r.error()).context("stage '" + std::string(stage->name()) + "' failed"));
    }
  }
  // Whatever the stages brought, from the host or the userland, must run together.
  if (auto r = check_symbol_versions(archive, ld_so_conf_dirs(config.host)); !r) return fail(std::move(r.error()));
  std::string early;
  if (config.microcode) {
    auto microcode = early_microcode_archive(config, mtime);
    if (!microcode) return fail(std::move(microcode.error()));
    early = std::move(*microcode);
  }
  std::string output = "initramfs-linux-" + config.kernel_version + ".img";
  if (!directory.empty()) output = (directory / output).string();
  if (auto r = write_zstd_image(archive, output, kCompressionLevel, early); !r) return fail(std::move(r.error()));
  return output;
}

int run(const std::vector<std::string>& args, const HostRoot& host, std::ostream& out, std::ostream& err) {
  auto cli = parse_cli(args, out, err);
  if (!cli) return cli.error().status;
  remove_temporaries_on_signal();
  auto result = [&]() -> Result<std::string> {
    auto config = make_build_config(std::move(*cli), host);
    if (!config) return fail(std::move(config.error()));
    auto mtime = build_timestamp();
    if (!mtime) return fail(std::move(mtime.error()));
    return build_image(*config, *mtime);
  }();
  if (!result) {
    err << "error: " << result.error().chain() << '\n' << std::flush;
    return 1;
  }
  out << "wrote " << *result << " (zstd level " << kCompressionLevel << ")\n" << std::flush;
  return 0;
}

}  // namespace tovrel
