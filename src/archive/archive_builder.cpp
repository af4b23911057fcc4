/*
 * Collects archive entries in a map keyed by normalised path and streams them as newc records.
 * Adding an entry normalises its path, puts in missing ancestors and then stores it, so the map's
 * byte order places a parent's record ahead of what lies below it. Writing and sizing both reduce
 * an entry to mode and bytes through record_of, which keeps the predicted size in step with the
 * output.
 */
#include "archive/archive_builder.h"

#include <limits>

#include "archive/newc.h"
#include "formats/text.h"

namespace tovrel {

// "//usr/./lib/" becomes "usr/lib": the scan starts at 'u', drops ".", and ends once pos reaches
// the length after the last slash.
std::string normalize_archive_path(std::string_view path) {
  std::string out;
  size_t pos = path.find_first_not_of('/');
  while (pos != std::string_view::npos && pos < path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      if (!out.empty()) out += '/';
      out += component;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

void ArchiveBuilder::ensure_parent_dirs(const std::string& path) {
  // Keys are normalised, so each '/' ends a proper ancestor.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For "a/b/c" this tries "a" and "a/b". An ancestor already present keeps its kind and mode,
    // even if it is a symlink.
    entries_.try_emplace(path.substr(0, slash), Directory{0755});
  }
}

void ArchiveBuilder::add_dir(std::string_view path, uint32_t mode) {
  std::string key = normalize_archive_path(path);
  if (key.empty()) return;
  ensure_parent_dirs(key);
  // A directory first created as an ancestor stays at 0755 here, so a different mode must be added
  // before anything below it.
  entries_.try_emplace(std::move(key), Directory{mode});
}

void ArchiveBuilder::add_file(std::string_view path, uint32_t mode, std::string data, bool private_on_host) {
  std::string key = normalize_archive_path(path);
  if (key.empty()) return;
  ensure_parent_dirs(key);
  entries_.insert_or_assign(std::move(key), File{mode, std::move(data), private_on_host});
}

void ArchiveBuilder::add_symlink(std::string_view path, std::string target, uint32_t mode) {
  std::string key = normalize_archive_path(path);
  if (key.empty()) return;
  ensure_parent_dirs(key);
  entries_.insert_or_assign(std::move(key), Symlink{mode, std::move(target)});
}

namespace {

// data points into the entry it came from and is valid only while that entry stays unchanged in
// the map.
struct Record {
  uint32_t mode;
  std::string_view data;
};

Record record_of(const ArchiveEntry& entry) {
  struct Visitor {
    Record operator()(const Directory& d) const { return {d.mode | kNewcDirectoryType, {}}; }
    Record operator()(const File& f) const { return {f.mode | kNewcFileType, f.data}; }
    Record operator()(const Symlink& s) const { return {s.mode | kNewcSymlinkType, s.target}; }
  };
  return std::visit(Visitor{}, entry);
}

}  // namespace

Result<void> ArchiveBuilder::write_cpio(ByteSink& sink) const {
  uint32_t ino = 1;
  for (const auto& [path, entry] : entries_) {
    const Record record = record_of(entry);
    if (auto r = write_newc_entry(sink, ino, record.mode, mtime_, path, record.data); !r) return r;
    // Numbers run from 1 and stop at the maximum instead of wrapping to 0; the trailer takes the
    // next one.
    if (ino != std::numeric_limits<uint32_t>::max()) ++ino;
  }
  return write_newc_entry(sink, ino, kNewcFileType, mtime_, kNewcTrailerName, {});
}

Result<uint64_t> ArchiveBuilder::cpio_size() const {
  // Starting from the trailer makes an empty builder's size right too.
  uint64_t total = newc_record_size(kNewcTrailerName.size(), 0);
  for (const auto& [path, entry] : entries_) {
    const Record record = record_of(entry);
    // The name is cut to 256 bytes for the message, as it may itself be the oversized part.
    if (!newc_fits(path.size(), record.data.size())) {
      return fail("archive entry " + lossy_utf8(path.substr(0, 256)) +
                  " is too large for a newc archive (a name or contents of 4 GiB or more)");
    }
    total += newc_record_size(path.size(), record.data.size());
  }
  return total;
}

// File contents are copied, so `from` stays intact. On a clash, files and symlinks replace what
// `to` holds, while directories give way to it.
void add_entries(const ArchiveBuilder& from, ArchiveBuilder& to) {
  for (const auto& [path, entry] : from.entries()) {
    if (const auto* dir = std::get_if<Directory>(&entry)) {
      to.add_dir(path, dir->mode);
    } else if (const auto* file = std::get_if<File>(&entry)) {
      to.add_file(path, file->mode, file->data, file->private_on_host);
    } else if (const auto* link = std::get_if<Symlink>(&entry)) {
      to.add_symlink(path, link->target, link->mode);
    }
  }
}

}  // namespace tovrel
