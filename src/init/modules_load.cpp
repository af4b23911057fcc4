/*
 * Turns text into a list of its trimmed, non-blank lines, copying each one so that the list
 * outlives the text.
 */
#include "init/modules_load.h"

namespace tovrel::init {

std::vector<std::string> parse_modules_load(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a line feed empties the text, which ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    paths.emplace_back(line);
  }
  return paths;
}

}  // namespace tovrel::init
