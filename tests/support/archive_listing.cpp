/*
 * Turns an archive's entries into a map of path to text and such a map back into entries, though
 * not exactly: a listed "file 0644" comes back as a 0755 file, with that text handed to `content`.
 */
#include "support/archive_listing.h"

#include <cstdio>

namespace tovrel::testing {

std::map<std::string, std::string> entry_listing(const ArchiveBuilder& archive) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : archive.entries()) {
    if (const auto* f = std::get_if<File>(&entry)) {
      char mode[8];
      // Pads to four octal digits, so 0644 gives "0644" and 04755 gives "4755".
      std::snprintf(mode, sizeof mode, "%04o", f->mode);
      out[path] = std::string("file ") + mode;
    } else if (const auto* l = std::get_if<Symlink>(&entry)) {
      out[path] = "-> " + l->target;
    }
  }
  return out;
}

void add_listed_entries(ArchiveBuilder& archive, const std::map<std::string, std::string>& listing,
                        const std::function<std::string(const std::string&)>& content) {
  for (const auto& [path, what] : listing) {
    if (what.starts_with("-> ")) {
      archive.add_symlink(path, what.substr(3), 0777);
    } else {
      archive.add_file(path, 0755, content(what));
    }
  }
}

}  // namespace tovrel::testing
