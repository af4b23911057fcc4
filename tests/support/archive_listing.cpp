/*
 * Flattens an archive builder's entries into an ordered map of short strings, so that a test can
 * compare a whole image in one check; entries that are neither File nor Symlink are left out.
 */
#include "support/archive_listing.h"

#include <cstdio>

namespace tovrel::testing {

std::map<std::string, std::string> entry_listing(const ArchiveBuilder& archive) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : archive.entries()) {
    if (const auto* f = std::get_if<File>(&entry)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", f->mode);
      out[path] = std::string("file ") + mode;
    } else if (const auto* l = std::get_if<Symlink>(&entry)) {
      out[path] = "-> " + l->target;
    }
  }
  return out;
}

}  // namespace tovrel::testing
