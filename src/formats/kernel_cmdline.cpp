#include "formats/kernel_cmdline.h"

namespace tovrel::init {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<KernelParam> split_kernel_cmdline(std::string_view text) {
  std::vector<KernelParam> params;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    // A word may open with a quote, and a quote toggles whether white space ends it. The kernel
    // drops a quote that opens the word or the value, and the quote that closes the word.
    const bool opens_quoted = text[i] == '"';
    if (opens_quoted) ++i;
    const size_t start = i;
    bool in_quote = opens_quoted;
    for (; i < text.size() && (in_quote || !is_space(text[i])); ++i) {
      if (text[i] == '"') in_quote = !in_quote;
    }
    std::string_view word = text.substr(start, i - start);
    if (i < text.size()) ++i;
    if (!opens_quoted && word == "--") break;
    const size_t eq = word.find('=');
    const bool value_quoted = eq != std::string_view::npos && eq + 1 < word.size() && word[eq + 1] == '"';
    if ((opens_quoted || value_quoted) && !word.empty() && word.back() == '"' &&
        (!value_quoted || word.size() > eq + 2)) {
      word.remove_suffix(1);
    }
    if (eq == std::string_view::npos) {
      params.push_back({std::string(word), std::nullopt});
    } else {
      std::string_view value = word.substr(eq + 1);
      if (value_quoted) value.remove_prefix(1);
      params.push_back({std::string(word.substr(0, eq)), std::string(value)});
    }
  }
  return params;
}

}  // namespace tovrel::init
