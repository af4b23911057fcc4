#include "driver/driver.h"

#include <cstdlib>

#include "archive/zstd_image.h"
#include "driver/plan_reader.h"
#include "firmware/microcode.h"
#include "stages/kernel_modules.h"
#include "programs/library_search.h"
#include "stages/programs_stage.h"
#include "programs/symbol_versions.h"
#include "stages/backend_tools.h"
#include "stages/base_layout.h"
#include "stages/console_keymap.h"
#include "stages/init_binary.h"
#include "stages/remote_unlock.h"
#include "stages/resume_device.h"
#include "stages/storage_setup.h"
#include "support/removed_on_signal.h"

namespace tovrel {

BuildEnvironment read_build_environment() {
  const auto value = [](const char* name) -> std::optional<std::string> {
    if (const char* text = std::getenv(name)) return text;
    return std::nullopt;
  };
  return {.config_file = value("TOVREL_CONFIG"),
          .backend_dir = value("TOVREL_BACKEND_DIR"),
          .source_date_epoch = value("SOURCE_DATE_EPOCH")};
}

// Each stage learns what it needs from the configuration and the host plan alone. The order still
// matters where two stages place the same path (a later file or link replaces an earlier entry, an
// earlier directory stays): the base layout comes first and the userland's entries may replace
// it; the host's programs (the programs and storage stages) come after the userland, since their
// loader and libraries replace the userland's ones that they find in the image; and the storage
// stage's etc/crypttab replaces one that `files` brought; the remote-unlock stage's etc/passwd
// (root's login runs the unlock program) replaces the userland's.
std::vector<std::unique_ptr<InitramfsModule>> make_stages() {
  std::vector<std::unique_ptr<InitramfsModule>> stages;
  stages.push_back(std::make_unique<BaseLayoutModule>());
  stages.push_back(std::make_unique<InitBinaryModule>());
  stages.push_back(std::make_unique<BackendToolsModule>());
  stages.push_back(std::make_unique<ProgramsModule>());
  stages.push_back(std::make_unique<KernelModulesModule>());
  stages.push_back(std::make_unique<StorageSetupModule>());
  stages.push_back(std::make_unique<ResumeDeviceModule>());
  stages.push_back(std::make_unique<ConsoleKeymapModule>());
  stages.push_back(std::make_unique<RemoteUnlockModule>());
  return stages;
}

Result<std::string> build_image(const BuildConfig& config, uint32_t mtime, std::ostream& diagnostics,
                                const std::filesystem::path& directory) {
  const HostPlan plan = read_host_plan(config);
  const BuildContext context{config, plan, diagnostics};
  ArchiveBuilder archive(mtime);
  for (const auto& stage : make_stages()) {
    if (auto r = stage->apply(context, archive); !r) {
      return fail(std::move(r.error()).context("stage '" + std::string(stage->name()) + "' failed"));
    }
  }
  // Whatever the stages brought, from the host or the userland, must run together.
  if (auto r = check_symbol_versions(archive, plan.ld_so_conf_dirs); !r) return fail(std::move(r.error()));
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
  const BuildEnvironment env = read_build_environment();
  auto result = [&]() -> Result<std::string> {
    auto config = make_build_config(std::move(*cli), host, env);
    if (!config) return fail(std::move(config.error()));
    auto mtime = build_timestamp(env.source_date_epoch);
    if (!mtime) return fail(std::move(mtime.error()));
    return build_image(*config, *mtime, err);
  }();
  if (!result) {
    err << "error: " << result.error().chain() << '\n' << std::flush;
    return 1;
  }
  out << "wrote " << *result << " (zstd level " << kCompressionLevel << ")\n" << std::flush;
  return 0;
}

}  // namespace tovrel
