#pragma once
// The userland backend, which the configuration file's "backend" key chooses (see config_file.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "formats/error.h"

namespace tovrel {

enum class Backend : uint8_t { Toybox = 0, Sbase = 1 };

// "toybox" or "sbase": what the file says and what names the backend's files.
std::string_view backend_text(Backend backend);

// Exactly "toybox" or "sbase"; anything else fails with "unsupported backend '<value>'".
Result<Backend> parse_backend_name(std::string_view value);

// The backend a configuration file's text sets, or nothing if it sets none; fails as
// parse_config_file does.
Result<std::optional<Backend>> parse_backend_config(std::string_view text);

// Toybox when `path` is not a regular file; otherwise the file's setting, or Toybox if it has none.
// Fails as load_config_file does.
Result<Backend> load_backend_config(const std::filesystem::path& path);

}  // namespace tovrel
