#include "programs/host_programs.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "programs/elf_dynamic.h"
#include "programs/image_lookup.h"
#include "programs/library_search.h"
#include "formats/elf_file.h"
#include "support/files.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel's path walk allows
constexpr std::string_view kLdSoCache = "/etc/ld.so.cache";

// Libraries glibc opens at run time without naming them, and what brings each.
constexpr std::string_view kGccS = "libgcc_s.so.1";
bool brings_gcc_s(std::string_view needed) { return needed == "libc.so.6" || needed == "libpthread.so.0"; }

// Purely lexical: the path is anchored at "/" and ".." removes the component before it without
// looking at links, so "usr/lib/../bin" becomes "/usr/bin".
std::string normal(const fs::path& path) { return fs::path("/" / path.relative_path()).lexically_normal().string(); }

std::string parent_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "/" : parent.string();
}

std::string class_name(unsigned char elf_class) { return elf_class == ELFCLASS64 ? "64-bit" : "32-bit"; }

// The end of a chain of links: where a host path's content lies in the image.
struct Placed {
  std::string path;  // the image path of the file or directory
  std::string real;  // where it lies on this machine
  struct stat st{};
  fs::path host_dir = {};  // the host path of its directory, every link resolved
};

// One host path in the image's terms: `path`'s directory resolved on the host, its last component
// examined without following it.
struct Examined {
  fs::path real;
  struct stat st{};
  fs::path host_dir = {};
};

// Whether others may pass through every directory from the root down to `host_dir` (a canonical
// host path). The root itself is left out: on a host it is open to all, and in a test it is the
// test's own directory.
bool others_reach(const HostRoot& host, const fs::path& host_dir) {
  fs::path at = "/";
  for (const auto& component : host_dir.relative_path()) {
    at /= component;
    struct stat st;
    if (::stat(host.resolve(at).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

Result<Examined> examine(const HostRoot& host, const std::string& path) {
  const auto dir = host.canonical(parent_of(path));
  const std::string name = fs::path(path).filename().string();
  if (!dir || name.empty()) return fail_os(shown(path) + " not found", ENOENT);
  Examined e{host.resolve(*dir / name), {}, *dir};
  if (::lstat(e.real.c_str(), &e.st) != 0) {
    return errno == ENOENT ? fail_os(shown(path) + " not found", ENOENT) : fail_os("cannot examine " + shown(path), errno);
  }
  return e;
}

// Copies the chain of links from `path` into the image and returns what it ends in. What the
// image held on the way (a userland's loader or C library, or its link) is replaced.
Result<Placed> place_links(const HostRoot& host, ArchiveBuilder& archive, const fs::path& path) {
  std::string current = normal(path);
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    const std::string located = image_path(archive, current);
    auto e = examine(host, current);
    if (!e) return fail(std::move(e.error()));
    if (!S_ISLNK(e->st.st_mode)) return Placed{located, e->real.string(), e->st, e->host_dir};
    const auto dir = host.canonical(parent_of(current));
    const auto target = dir ? host.read_link(*dir / fs::path(current).filename()) : std::nullopt;
    if (!target) return fail("cannot read the symbolic link " + shown(current));
    archive.add_symlink(located, target->string(), 0777);
    current = normal(target->is_absolute() ? *target : fs::path(parent_of(located)) / *target);
  }
  return fail("too many levels of symbolic links from " + shown(path));
}

Result<std::string> place_regular_file(const HostRoot& host, ArchiveBuilder& archive, const fs::path& path,
                                       Placed* where) {
  auto placed = place_links(host, archive, path);
  if (!placed) return fail(std::move(placed.error()));
  if (where) *where = *placed;
  if (!S_ISREG(placed->st.st_mode)) return fail(shown(placed->path) + " is not a regular file");
  auto data = read_whole_file(placed->real);
  if (!data) return fail(std::move(data.error()).context("failed to read " + shown(placed->path)));
  archive.add_file(placed->path, placed->st.st_mode & 07777, *data);
  return data;
}

class Closure {
 public:
  // Without `conf_dirs` the host's /etc/ld.so.conf is read when a library is first looked for.
  Closure(const HostRoot& host, ArchiveBuilder& archive, std::optional<std::vector<std::string>> conf_dirs = {})
      : host_(host),
        archive_(archive),
        target_(native_elf_target()),
        default_dirs_(default_library_dirs(target_)),
        conf_dirs_(std::move(conf_dirs)) {}

  Result<void> add_program(const fs::path& program) {
    if (!program.is_absolute()) return fail("program " + shown(program) + " is not an absolute path");
    bool gcc_s_wanted = false;
    if (auto r = add_object(normal(program), true, {}, gcc_s_wanted); !r) return r;
    return gcc_s_wanted ? add_gcc_s() : Result<void>{};
  }

  // The image's programs run with the host's C library now, so the libraries the userland
  // brought in the loader's default directories give way to the host's of the same name, each
  // with what it needs: a userland's libm beside the host's libc would be another release's
  // build of the same library. A file the host has no library for stays.
  Result<void> supersede_userland_libraries() {
    std::set<std::string> dirs;
    for (const auto& dir : default_dirs_) dirs.insert(image_path(archive_, dir));
    std::vector<std::string> userland;
    for (const auto& [path, entry] : archive_.entries()) {
      const fs::path image = "/" + path;
      if (!std::holds_alternative<File>(entry) || !dirs.contains(image_path(archive_, image.parent_path()))) continue;
      const auto header = elf::read_header(elf::read_from_memory(std::get<File>(entry).data));
      if (header && header->elf_class == target_.elf_class && header->machine == target_.machine) {
        userland.push_back(image.string());
      }
    }
    bool gcc_s_wanted = false;
    for (const auto& path : userland) {
      const auto found = find_library(fs::path(path).filename().string(), {}, {});
      if (!found) continue;
      if (auto r = add_object(found->path, false, {}, gcc_s_wanted); !r) return r;
      // The host's library may have gone elsewhere in the image; this path must not shadow it.
      if (image_path(archive_, found->path) == path) continue;
      if (const auto host_file = image_file(archive_, found->path)) {
        File copy = *host_file->file;
        archive_.add_file(path, copy.mode, std::move(copy.data));
      }
    }
    return gcc_s_wanted ? add_gcc_s() : Result<void>{};
  }

  const std::vector<std::string>& objects() const { return order_; }

  Result<void> finish() {
    // A host without the cache file is no error here.
    if (cache_wanted_ && host_.is_regular_file(kLdSoCache)) {
      return add_host_files({fs::path(kLdSoCache)}, host_, archive_);
    }
    return {};
  }

 private:
  // Searched as the loader does for a library no object names.
  Result<void> add_gcc_s() {
    const auto found = find_library(std::string(kGccS), {}, {});
    if (!found) return {};
    bool ignored = false;
    return add_object(found->path, false, {}, ignored);
  }

  struct Found {
    std::string path;
    bool through_conf_only = false;  // found in an ld.so.conf directory that is not a default one
  };

  Result<void> add_object(const std::string& path, bool is_program, std::vector<std::string> program_rpath,
                          bool& gcc_s_wanted) {
    if (!done_.insert(path).second) return {};
    order_.push_back(path);
    const std::string what = (is_program ? "program " : "library ") + shown(path);
    Placed placed;
    auto data = place_regular_file(host_, archive_, path, &placed);
    if (!data) return fail(std::move(data.error()).context("cannot add " + what));
    auto info = parse_dynamic(*data);
    if (!info) return fail(std::move(info.error()).context(what + " is not a usable ELF file"));
    if (info->elf_class != target_.elf_class || info->machine != target_.machine) {
      return fail(what + " is a " + class_name(info->elf_class) + " ELF file for " + machine_name(info->machine) +
                  ", not for this image's " + class_name(target_.elf_class) + " " + machine_name(target_.machine));
    }
    if (info->interpreter) {
      bool ignored = false;
      if (auto r = add_object(normal(*info->interpreter), false, {}, ignored); !r) {
        return fail(std::move(r.error()).context("cannot add the loader of " + what));
      }
    }
    // The executable's directory is where its file lies; a library's is the directory it was found in.
    const std::string origin = parent_of(is_program ? placed.path : path);
    if (is_program) program_rpath = expand_search_dirs(info->rpath, origin);
    std::vector<std::string> rpath;
    if (info->runpath.empty()) {
      rpath = expand_search_dirs(info->rpath, origin);
      rpath.insert(rpath.end(), program_rpath.begin(), program_rpath.end());
    }
    const std::vector<std::string> runpath = expand_search_dirs(info->runpath, origin);
    for (const auto& needed : info->needed) {
      gcc_s_wanted |= brings_gcc_s(needed);
      std::string library;
      if (needed.find('/') != std::string::npos) {
        if (!needed.starts_with('/')) return fail(what + " needs " + needed + " by a relative path");
        library = normal(needed);
      } else {
        const auto found = find_library(needed, rpath, runpath);
        if (!found) return fail(not_found(needed, what, rpath, runpath));
        cache_wanted_ |= found->through_conf_only;
        library = found->path;
      }
      if (auto r = add_object(library, false, program_rpath, gcc_s_wanted); !r) {
        return fail(std::move(r.error()).context("needed by " + what));
      }
    }
    return {};
  }

  const std::vector<std::string>& conf_dirs() {
    // Read on first use and kept, so the configuration files are parsed at most once per Closure.
    if (!conf_dirs_) conf_dirs_ = ld_so_conf_dirs(host_);
    return *conf_dirs_;
  }

  // Whether the host path is a regular file (through links) that is ELF of the image's kind.
  bool fits(const std::string& candidate) {
    // A candidate that is missing, unreadable or of the wrong kind just doesn't fit, and the
    // search moves on: a 32-bit library in /lib doesn't hide a 64-bit one in a later directory.
    const auto real = host_.canonical(candidate);
    if (!real || !host_.is_regular_file(*real)) return false;
    const auto bytes = host_.read_file(*real);
    if (!bytes) return false;
    const auto header = elf::read_header(elf::read_from_memory(*bytes));
    return header && header->elf_class == target_.elf_class && header->machine == target_.machine;
  }

  std::optional<Found> find_library(const std::string& name, const std::vector<std::string>& rpath,
                                    const std::vector<std::string>& runpath) {
    // The order decides which copy wins: rpath, runpath, ld.so.conf directories, then default
    // ones.
    for (const auto* dirs : {&rpath, &runpath}) {
      for (const auto& dir : *dirs) {
        if (const std::string c = normal(fs::path(dir) / name); fits(c)) return Found{c, false};
      }
    }
    for (const auto& dir : conf_dirs()) {
      if (const std::string c = normal(fs::path(dir) / name); fits(c)) {
        // A directory can be listed in ld.so.conf and be a default one too; the loader finds its
        // libraries without the cache, so such a hit isn't marked.
        const bool is_default = std::find(default_dirs_.begin(), default_dirs_.end(), normal(dir)) != default_dirs_.end();
        return Found{c, !is_default};
      }
    }
    for (const auto& dir : default_dirs_) {
      if (const std::string c = normal(fs::path(dir) / name); fits(c)) return Found{c, false};
    }
    return std::nullopt;
  }

  std::string not_found(const std::string& name, const std::string& what, const std::vector<std::string>& rpath,
                        const std::vector<std::string>& runpath) {
    // Lists the directories in the order find_library tries them; keep the two in step.
    std::vector<std::string> searched = rpath;
    searched.insert(searched.end(), runpath.begin(), runpath.end());
    searched.insert(searched.end(), conf_dirs().begin(), conf_dirs().end());
    searched.insert(searched.end(), default_dirs_.begin(), default_dirs_.end());
    std::string list;
    for (const auto& dir : searched) list += (list.empty() ? "" : " ") + shown(dir);
    return "library " + name + " needed by " + what + " not found as a " + class_name(target_.elf_class) + " " +
           machine_name(target_.machine) + " ELF file in " + list;
  }

  const HostRoot& host_;
  ArchiveBuilder& archive_;
  const ElfTarget target_;
  const std::vector<std::string> default_dirs_;
  std::optional<std::vector<std::string>> conf_dirs_;
  std::set<std::string> done_;
  std::vector<std::string> order_;  // done_ in the order found
  bool cache_wanted_ = false;
};

// Adds the directory `dir` at `path` with all it holds; `reachable`: others may enter the
// directory that holds it, and every one above.
Result<void> add_tree(const HostRoot& host, ArchiveBuilder& archive, const std::string& path, const Placed& dir,
                      bool reachable) {
  archive.add_dir(path, dir.st.st_mode & 07777);
  // A file below counts as private when others cannot get to it, whatever its own mode says.
  const bool inside_reachable = reachable && (dir.st.st_mode & S_IXOTH) != 0;
  auto names = host.list_dir(host.canonical(path).value_or(fs::path(path)));
  if (!names) return fail("cannot list the directory " + shown(path));
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string child = normal(fs::path(path) / name);
    auto e = examine(host, child);
    if (!e) return fail(std::move(e.error()));
    if (S_ISDIR(e->st.st_mode)) {
      if (auto r = add_tree(host, archive, child, Placed{child, e->real.string(), e->st}, inside_reachable); !r) return r;
    } else if (S_ISLNK(e->st.st_mode)) {
      const auto target = host.read_link(*host.canonical(path) / name);
      if (!target) return fail("cannot read the symbolic link " + shown(child));
      archive.add_symlink(child, target->string(), 0777);
    } else if (S_ISREG(e->st.st_mode)) {
      auto data = read_whole_file(e->real);
      if (!data) return fail(std::move(data.error()).context("failed to read " + shown(child)));
      archive.add_file(child, e->st.st_mode & 07777, std::move(*data), !inside_reachable);
    } else {
      return fail(shown(child) + " is neither a regular file, a directory nor a symbolic link");
    }
  }
  return {};
}

}  // namespace

bool image_holds(const ArchiveBuilder& archive, const fs::path& path) {
  return archive.entries().contains(normalize_archive_path(image_path(archive, normal(path))));
}

namespace {

Result<void> add_closures(const std::vector<fs::path>& programs, Closure& closure) {
  for (const auto& program : programs) {
    if (auto r = closure.add_program(program); !r) return r;
  }
  if (!programs.empty()) {
    if (auto r = closure.supersede_userland_libraries(); !r) return r;
  }
  return closure.finish();
}

Result<std::vector<std::string>> closure_objects(const fs::path& program, Closure& closure) {
  if (auto r = closure.add_program(program); !r) return fail(std::move(r.error()));
  return closure.objects();
}

}  // namespace

Result<void> add_host_programs(const std::vector<fs::path>& programs, const HostRoot& host, ArchiveBuilder& archive) {
  Closure closure(host, archive);
  return add_closures(programs, closure);
}

Result<void> add_host_programs(const std::vector<fs::path>& programs, const HostRoot& host,
                               const std::vector<std::string>& conf_dirs, ArchiveBuilder& archive) {
  Closure closure(host, archive, conf_dirs);
  return add_closures(programs, closure);
}

Result<std::vector<std::string>> host_closure(const fs::path& program, const HostRoot& host) {
  ArchiveBuilder scratch(0);
  Closure closure(host, scratch);
  return closure_objects(program, closure);
}

Result<std::vector<std::string>> host_closure(const fs::path& program, const HostRoot& host,
                                              const std::vector<std::string>& conf_dirs) {
  ArchiveBuilder scratch(0);
  Closure closure(host, scratch, conf_dirs);
  return closure_objects(program, closure);
}

Result<void> add_host_files(const std::vector<fs::path>& files, const HostRoot& host, ArchiveBuilder& archive) {
  for (const auto& file : files) {
    if (!file.is_absolute()) return fail("file " + shown(file) + " is not an absolute path");
    auto placed = place_links(host, archive, file);
    if (!placed) return fail(std::move(placed.error()).context("cannot add file " + shown(file)));
    if (S_ISDIR(placed->st.st_mode)) {
      if (auto r = add_tree(host, archive, placed->path, *placed, others_reach(host, placed->host_dir)); !r) {
        return fail(std::move(r.error()).context("cannot add directory " + shown(file)));
      }
    } else if (S_ISREG(placed->st.st_mode)) {
      auto data = read_whole_file(placed->real);
      if (!data) return fail(std::move(data.error()).context("failed to read " + shown(placed->path)));
      archive.add_file(placed->path, placed->st.st_mode & 07777, std::move(*data), !others_reach(host, placed->host_dir));
    } else {
      return fail("cannot add file " + shown(file) + ": " + shown(placed->path) +
                  " is neither a regular file, a directory nor a symbolic link");
    }
  }
  return {};
}

}  // namespace tovrel
