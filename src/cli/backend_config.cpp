/*
 * Maps backend names to enumerators and back, and picks the backend setting out of a parsed
 * configuration. The two config functions leave all reading and checking to config_file, so an
 * error in any other key makes them fail too.
 */
#include "cli/backend_config.h"

#include "cli/config_file.h"

namespace tovrel {

std::string_view backend_text(Backend backend) { return backend == Backend::Sbase ? "sbase" : "toybox"; }

Result<Backend> parse_backend_name(std::string_view value) {
  if (value == "toybox") return Backend::Toybox;
  if (value == "sbase") return Backend::Sbase;
  return fail("unsupported backend '" + std::string(value) + "'");
}

Result<std::optional<Backend>> parse_backend_config(std::string_view text) {
  auto config = parse_config_file(text);
  if (!config) return fail(std::move(config.error()));
  return config->backend;
}

Result<Backend> load_backend_config(const std::filesystem::path& path) {
  auto config = load_config_file(path);
  if (!config) return fail(std::move(config.error()));
  return config->backend.value_or(Backend::Toybox);
}

}  // namespace tovrel
