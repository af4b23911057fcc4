// The checks of what tovrel reads from the host besides the module index: the mount table and
// the configuration file.

#include <string>

#include "cli/backend_config.h"
#include "detect/root_detection.h"
#include "fuzz/fuzz_checks.h"
#include "support/text.h"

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
  const auto parsed = parse_backend_config(bytes);
  // Neither CRLF line ends nor a comment after the last line change what a file says.
  for (const std::string& variant : {with_crlf(bytes), std::string(bytes) + "\n# end\n"}) {
    const auto again = parse_backend_config(variant);
    require(again.has_value() == parsed.has_value(), "CRLF line ends or a closing comment change whether a file parses");
    if (parsed) require(*again == *parsed, "CRLF line ends or a closing comment change a setting");
  }
  if (!parsed || !*parsed) return;
  const auto written = parse_backend_config("backend = " + std::string(backend_text(**parsed)) + "\n");
  require(written && *written == *parsed, "a setting written back reads differently");
}

}  // namespace tovrel::testing
