#include "stages/backend_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "archive/tar_reader.h"
#include "archive/xz_source.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

// The entry's path as an archive name: empty and "." components dropped, the rest joined by
// '/'. Fails with the cause for an absolute path, a ".." component or a component that is not
// UTF-8, whichever comes first.
Result<std::string> archive_name(std::string_view path) {
  if (path.starts_with('/')) return fail("absolute paths are not allowed");
  std::string name;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return fail("parent directory components are not allowed");
    if (!is_valid_utf8(component)) return fail("non-utf8 path component");
    if (!name.empty()) name += '/';
    name += component;
  }
  return name;
}

// The mode field's permission bits, or `fallback` when the field cannot be parsed or holds none.
uint32_t permission_bits(const TarEntry& entry, uint32_t fallback) {
  const auto mode = entry.mode();
  const auto bits = mode ? static_cast<uint32_t>(*mode & 07777) : 0;
  return bits ? bits : fallback;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

fs::path backend_archive_path(Backend backend, const std::optional<fs::path>& dir) {
  const std::string file = std::string(backend_text(backend)) + ".tar.xz";
  if (dir) return *dir / file;
  return fs::path(kDefaultBackendDir) / file;
}

Result<ArchiveBuilder> read_userland(const BuildConfig& config) {
  ArchiveBuilder archive(0);
  // A directory from the environment is the user's own path; the installed one is read from the host.
  const fs::path archive_path = backend_archive_path(config.backend, config.backend_dir);
  const fs::path real_path = config.backend_dir ? archive_path : config.host.resolve(archive_path);
  const std::string shown_archive = shown(archive_path);

  const int fd = ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os("failed to open backend archive " + shown_archive, errno);
  const FileDescriptor file(fd);
  XzSource xz(file.get());
  TarReader reader(xz);

  for (;;) {
    auto next = reader.next();
    if (!next) return fail(std::move(next.error()).context("failed to read entry from " + shown_archive));
    if (!*next) break;
    const TarEntry& entry = **next;

    auto path = entry.path();
    if (!path) return fail(std::move(path.error()).context("failed to decode path in " + shown_archive));
    auto name = archive_name(*path);
    if (!name) {
      return fail(std::move(name.error())
                      .context("invalid backend archive entry " + lossy_utf8(*path) + " in " + shown_archive));
    }
    if (name->empty()) continue;

    switch (entry.type_flag()) {
      case '\0':
      case '0': {
        auto payload = reader.read_payload();
        if (!payload) {
          return fail(std::move(payload.error())
                          .context("failed to read file payload " + *name + " from " + shown_archive));
        }
        archive.add_file(*name, permission_bits(entry, 0644), std::move(*payload));
        break;
      }
      case '1':
        return fail("hard links are not supported in backend archive " + shown_archive + " (" + *name + ")");
      case '2': {
        auto target = entry.link_name();
        if (!target) {
          return fail(std::move(target.error())
                          .context("failed to read symlink target " + *name + " from " + shown_archive));
        }
        if (!*target) return fail("missing symlink target for " + *name);
        archive.add_symlink(*name, lossy_utf8(**target), permission_bits(entry, 0777));
        break;
      }
      case '5':
        archive.add_dir(*name, permission_bits(entry, 0755));
        break;
      default:
        break;  // device nodes, FIFOs, contiguous files and everything else leave no trace
    }
  }

  // The iteration stops at the first zero block; decoding on to the end of the stream is what
  // verifies the integrity check of the data already taken.
  if (auto r = xz.finish(); !r) return fail(std::move(r.error()).context("failed to read entry from " + shown_archive));
  return archive;
}

Result<void> BackendToolsModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const auto& userland = context.plan.userland;
  if (!userland) return fail(userland.error());
  add_entries(*userland, archive);
  return {};
}

}  // namespace tovrel
