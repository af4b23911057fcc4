#include "cli/backend_config.h"

#include "support/files.h"
#include "support/text.h"

namespace tovrel {

std::string_view backend_text(Backend backend) { return backend == Backend::Sbase ? "sbase" : "toybox"; }

Result<Backend> parse_backend_name(std::string_view value) {
  if (value == "toybox") return Backend::Toybox;
  if (value == "sbase") return Backend::Sbase;
  return fail("unsupported backend '" + std::string(value) + "'");
}

Result<std::optional<Backend>> parse_backend_config(std::string_view text) {
  std::optional<Backend> backend;
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t newline = text.find('\n', pos);
    std::string_view line = text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim_white_space(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    const std::string at_line = "line " + std::to_string(number) + ": ";
    if (equals == std::string_view::npos) return fail(at_line + "expected key = value");
    const std::string_view key = trim_white_space(line.substr(0, equals));
    const std::string_view value = trim_white_space(line.substr(equals + 1));
    if (key != "backend") return fail(at_line + "unsupported key '" + std::string(key) + "'");
    auto parsed = parse_backend_name(value);
    if (!parsed) return fail(std::move(parsed.error()));
    if (backend) return fail(at_line + "duplicate backend setting");
    backend = *parsed;
  }
  return backend;
}

Result<Backend> load_backend_config(const std::filesystem::path& path) {
  if (!is_regular(path)) return Backend::Toybox;
  auto text = read_whole_file(path);
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(std::move(text.error()).context("failed to read " + shown(path)));
  auto parsed = parse_backend_config(*text);
  if (!parsed) return fail(std::move(parsed.error()).context("failed to parse " + shown(path)));
  return parsed->value_or(Backend::Toybox);
}

}  // namespace tovrel
