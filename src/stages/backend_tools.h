#pragma once
// Unpacks the chosen userland (toybox.tar.xz or sbase.tar.xz) into the image in one forward pass:
// the xz decoder feeds the tar reader, and every directory, regular file and symlink entry becomes
// an entry of the image. Hard links are refused; device nodes, FIFOs and other types are skipped.

#include <filesystem>

#include "stages/stage.h"

namespace tovrel {

inline constexpr std::string_view kDefaultBackendDir = "/usr/share/tovrel/backends";

// TOVREL_BACKEND_DIR joined with the backend's archive name when the variable is set (even to
// nothing), else the archive in the installed backend directory. The path is the one messages show.
std::filesystem::path backend_archive_path(Backend backend);

class BackendToolsModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "backend-tools"; }
  Result<void> apply(const BuildConfig& config, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
