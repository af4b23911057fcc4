#include "modules/module_name.h"

#include <algorithm>

namespace tovrel {

std::string normalize_module_name(std::string_view text) {
  // The last component that is neither empty nor "."; the whole text when there is none or it is "..".
  std::string_view name = text;
  std::string_view last;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t slash = text.find('/', pos);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") last = piece;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (!last.empty() && last != "..") name = last;

  if (name.ends_with(".zst")) {
    name.remove_suffix(4);
  } else if (name.ends_with(".xz") || name.ends_with(".gz")) {
    name.remove_suffix(3);
  }
  if (name.ends_with(".ko")) name.remove_suffix(3);
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace tovrel
