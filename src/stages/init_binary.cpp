/*
 * Finds the init program, at the path given by option or at the installed default, and stores its
 * bytes as an executable file at the image's top.
 */
#include "stages/init_binary.h"

#include "support/files.h"
#include "formats/text.h"

namespace tovrel {

Result<void> InitBinaryModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  // --init-bin is the user's own path; the installed default is read from the host.
  const std::filesystem::path shown_path = config.cli.init_bin.value_or(std::filesystem::path(kDefaultInitPath));
  // Only the default goes through resolve; shown_path stays unresolved, so messages name the path
  // the user knows.
  const std::filesystem::path source = config.cli.init_bin ? *config.cli.init_bin : config.host.resolve(kDefaultInitPath);
  if (!is_regular(source)) {
    return fail("init binary not found at " + shown(shown_path) +
                " (install tovrel so the bundled init is present, or pass --init-bin <path>)");
  }
  auto data = read_whole_file(source);
  if (!data) return fail(std::move(data.error()).context("failed to read init binary " + shown(shown_path)));
  archive.add_file("init", 0755, std::move(*data));
  return {};
}

}  // namespace tovrel
