#pragma once
// The image under construction: one entry per normalised archive path, kept in byte order of
// the path, with missing parent directories created on the fly. Everything is held in memory
// until write_cpio streams it out as a newc archive.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "archive/sink.h"
#include "formats/error.h"

namespace tovrel {

// Modes are permission bits only (at most 0o7777); the writer adds the file-type bits.
struct Directory {
  uint32_t mode;
};
struct File {
  uint32_t mode;
  std::string data;
  // Others cannot reach it on the host (a directory on its path shuts them out), whatever its
  // mode says: the image must not let them read it either.
  bool private_on_host = false;
};
struct Symlink {
  uint32_t mode;
  std::string target;
};
using ArchiveEntry = std::variant<Directory, File, Symlink>;

// Leading '/' removed, empty and "." components dropped, the rest joined by single '/'.
// ".." and every other character pass unchanged.
std::string normalize_archive_path(std::string_view path);

class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(uint32_t mtime) : mtime_(mtime) {}

  // Adds a directory unless the path already has an entry of any kind; an empty path is ignored.
  void add_dir(std::string_view path, uint32_t mode);
  // Adds a file or symlink, replacing whatever the path held (entries below it stay).
  // A path that normalises to nothing is ignored: it would make a record without a name.
  void add_file(std::string_view path, uint32_t mode, std::string data, bool private_on_host = false);
  void add_symlink(std::string_view path, std::string target, uint32_t mode);

  // Writes every entry in path order, then the trailer. Stops at the first write error and
  // returns it unchanged.
  Result<void> write_cpio(ByteSink& sink) const;

  // The exact number of bytes write_cpio produces, or an error naming the first entry that the
  // newc format cannot hold (a name or contents of 4 GiB or more).
  Result<uint64_t> cpio_size() const;

  const std::map<std::string, ArchiveEntry>& entries() const { return entries_; }
  uint32_t mtime() const { return mtime_; }

 private:
  void ensure_parent_dirs(const std::string& path);

  std::map<std::string, ArchiveEntry> entries_;
  uint32_t mtime_;
};

// Adds every entry of `from` to `to` as add_dir, add_file and add_symlink add them; in path order
// a directory comes before what it holds, so each lands as it was in `from`.
void add_entries(const ArchiveBuilder& from, ArchiveBuilder& to);

}  // namespace tovrel
