// The checks of what tovrel reads from the host besides the module index: the mount table and
// the configuration file.

#include <algorithm>
#include <string>

#include "cli/config_file.h"
#include "detect/root_detection.h"
#include "fuzz/fuzz_checks.h"
#include "formats/text.h"

namespace tovrel::testing {
namespace {

// One field of a mount table line: not empty, no white space within.
bool is_field(std::string_view text) {
  const auto pieces = split_white_space(text);
  return pieces.size() == 1 && pieces.front() == text;
}

// `text` with each line feed written as carriage return and line feed.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool same(const ConfigFile& a, const ConfigFile& b) {
  return a.backend == b.backend && a.programs == b.programs && a.files == b.files && a.storage == b.storage &&
         a.microcode == b.microcode && a.uki == b.uki && a.uki_sign_key == b.uki_sign_key &&
         a.uki_sign_cert == b.uki_sign_cert;
}

// The settings as a configuration file that makes them.
std::string written_config(const ConfigFile& config) {
  std::string text;
  if (config.backend) text += "backend = " + std::string(backend_text(*config.backend)) + "\n";
  const auto list = [&](std::string_view key, const std::vector<std::string>& words) {
    if (words.empty()) return;
    text += std::string(key) + " =";
    for (const std::string& word : words) text += " " + word;
    text += "\n";
  };
  list("programs", config.programs);
  list("files", config.files);
  std::vector<std::string> layers;
  for (const StorageLayer layer : config.storage) layers.emplace_back(storage_layer_text(layer));
  list("storage", layers);
  if (!config.microcode) text += "microcode = no\n";
  if (config.uki) text += "uki = yes\n";
  if (!config.uki_sign_key.empty()) text += "uki-sign-key = " + config.uki_sign_key + "\n";
  if (!config.uki_sign_cert.empty()) text += "uki-sign-cert = " + config.uki_sign_cert + "\n";
  return text;
}

}  // namespace

void check_mountinfo(std::string_view bytes) {
  const auto root = find_root_mount(bytes);
  if (!root) return;
  require(is_field(root->fstype), "the root's file system type is not one field of the line");
  require(is_field(root->source), "the root's source is not one field of the line");
  // The same table written with CRLF line ends names the same root.
  const auto again = find_root_mount(with_crlf(bytes));
  require(again && again->fstype == root->fstype && again->source == root->source,
          "CRLF line ends change the root mount");
}

void check_config(std::string_view bytes) {
  const auto parsed = parse_config_file(bytes);
  // Neither CRLF line ends nor a comment after the last line change what a file says.
  for (const std::string& variant : {with_crlf(bytes), std::string(bytes) + "\n# end\n"}) {
    const auto again = parse_config_file(variant);
    require(again.has_value() == parsed.has_value(), "CRLF line ends or a closing comment change whether a file parses");
    if (parsed) require(same(*again, *parsed), "CRLF line ends or a closing comment change a setting");
  }
  if (!parsed) return;
  for (const auto* paths : {&parsed->programs, &parsed->files}) {
    for (const std::string& path : *paths) {
      require(path.starts_with('/') && is_field(path), "a listed path is not one absolute word");
      require(std::count(paths->begin(), paths->end(), path) == 1, "a path is listed twice");
    }
  }
  // What a file says, written out again, reads back the same.
  const auto written = parse_config_file(written_config(*parsed));
  require(written && same(*written, *parsed), "settings written out again read differently");
}

}  // namespace tovrel::testing
