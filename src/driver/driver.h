#pragma once
// The whole run: arguments -> configuration -> stages -> compressed image -> exit status.

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/build_time.h"
#include "stages/stage.h"
#include "support/host.h"

namespace tovrel {

inline constexpr int kCompressionLevel = 22;

// The environment variables a run reads (BuildEnvironment), read here and nowhere else.
BuildEnvironment read_build_environment();

// The stages in the order they run.
std::vector<std::unique_ptr<InitramfsModule>> make_stages();

// Reads the host plan (read_host_plan), runs every stage with it on an archive stamped `mtime`,
// their warnings and notes on `diagnostics`, checks that every program and library in it
// finds the symbol versions it needs (programs/symbol_versions.h), and writes
// "initramfs-linux-<kver>.img" in `directory` (the current directory when empty), the early
// microcode archive in front when there is one. Returns the file's path: its name alone in the
// current directory.
Result<std::string> build_image(const BuildConfig& config, uint32_t mtime, std::ostream& diagnostics,
                                const std::filesystem::path& directory = {});

// The program: reads the environment (read_build_environment) and the configuration, then builds
// as build_image does, its diagnostics on `err`. Returns the exit status (0 success or help, 1
// build error, 2 usage error).
int run(const std::vector<std::string>& args, const HostRoot& host, std::ostream& out, std::ostream& err);

}  // namespace tovrel
