/*
 * Resolves paths inside the image from the archive's entries alone, never asking the host's file
 * system. image_path settles the directories of a path, image_file calls it again for each link
 * its last component leads through, and find_image_library tries image_file in one directory after
 * another.
 */
#include "programs/image_lookup.h"

#include "formats/elf_file.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel's path walk allows

std::string normal(const fs::path& path) { return fs::path("/" / path.relative_path()).lexically_normal().string(); }

const ArchiveEntry* entry_at(const ArchiveBuilder& archive, const std::string& path) {
  const auto entry = archive.entries().find(normalize_archive_path(path));
  return entry == archive.entries().end() ? nullptr : &entry->second;
}

}  // namespace

std::string image_path(const ArchiveBuilder& archive, const std::string& path) {
  std::string done = "/";
  std::vector<std::string> todo;
  for (const auto& c : fs::path(path).relative_path()) todo.insert(todo.begin(), c.string());
  for (int hops = 0; !todo.empty();) {
    const std::string component = todo.back();
    todo.pop_back();
    const std::string next = normal(fs::path(done) / component);
    const ArchiveEntry* entry = entry_at(archive, next);
    const auto* link = entry ? std::get_if<Symlink>(entry) : nullptr;
    // The last component stays unfollowed, and a name that is no link, or is absent from the
    // archive, is taken as written. Past 40 hops a link is taken as a plain name too, so a link to
    // itself cannot keep the walk going.
    if (todo.empty() || !link || ++hops > kMaxSymlinkHops) {
      done = next;
      continue;
    }
    const fs::path target = link->target;
    // A relative target starts in the link's own directory, which `done` still names: for /bin/sh
    // with /bin -> usr/bin, the walk goes on with usr, bin, sh and ends at /usr/bin/sh.
    done = target.is_absolute() ? "/" : done;
    std::vector<std::string> pieces;
    for (const auto& c : target.relative_path()) pieces.push_back(c.string());
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) todo.push_back(*it);
  }
  return normal(done);
}

std::optional<ImageFile> image_file(const ArchiveBuilder& archive, const std::string& path) {
  std::string current = normal(path);
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    const std::string located = image_path(archive, current);
    const ArchiveEntry* entry = entry_at(archive, located);
    if (!entry) return std::nullopt;
    if (const auto* file = std::get_if<File>(entry)) return ImageFile{located, file};
    const auto* link = std::get_if<Symlink>(entry);
    if (!link) return std::nullopt;
    const fs::path target = link->target;
    // A relative target is joined to the resolved location's directory, not to that of the path
    // asked for.
    current = normal(target.is_absolute() ? target : fs::path(located).parent_path() / target);
  }
  return std::nullopt;
}

std::optional<ImageFile> find_image_library(const ArchiveBuilder& archive, const std::string& name,
                                            const std::vector<std::string>& dirs, ElfTarget target) {
  for (const auto& dir : dirs) {
    const auto found = image_file(archive, normal(fs::path(dir) / name));
    if (!found) continue;
    // A file of another class or machine does not end the search, as a later directory may hold
    // one that fits.
    const auto header = elf::read_header(elf::read_from_memory(found->file->data));
    if (header && header->elf_class == target.elf_class && header->machine == target.machine) return found;
  }
  return std::nullopt;
}

}  // namespace tovrel
