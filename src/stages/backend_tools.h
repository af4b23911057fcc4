#pragma once
// Unpacks the chosen userland (toybox.tar.xz or sbase.tar.xz) into the image in one forward pass:
// the xz decoder feeds the tar reader, and every directory, regular file and symlink entry becomes
// an entry of the image. Hard links are refused; device nodes, FIFOs and other types are skipped.

#include <filesystem>
#include <optional>

#include "stages/stage.h"

namespace tovrel {

inline constexpr std::string_view kDefaultBackendDir = "/usr/share/tovrel/backends";

// `dir` (TOVREL_BACKEND_DIR, BuildConfig::backend_dir) joined with the backend's archive name when
// it is set (even to nothing), else the archive in the installed backend directory. The path is
// the one messages show.
std::filesystem::path backend_archive_path(Backend backend, const std::optional<std::filesystem::path>& dir);

// The userland's archive unpacked into an archive of its own (time stamp 0), as the stage places
// it in the image; the error names the archive and what in it failed. Read once per run, into the
// host plan.
Result<ArchiveBuilder> read_userland(const BuildConfig& config);

// Places the plan's userland in the image.
class BackendToolsModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "backend-tools"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
