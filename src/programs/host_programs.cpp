#include "programs/host_programs.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "programs/elf_dynamic.h"
#include "programs/library_search.h"
#include "support/elf_file.h"
#include "support/files.h"
#include "support/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel's path walk allows
constexpr std::string_view kLdSoCache = "/etc/ld.so.cache";

// Libraries glibc opens at run time without naming them, and what brings each.
constexpr std::string_view kGccS = "libgcc_s.so.1";
bool brings_gcc_s(std::string_view needed) { return needed == "libc.so.6" || needed == "libpthread.so.0"; }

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
};

// One host path in the image's terms: `path`'s directory resolved on the host, its last component
// examined without following it.
struct Examined {
  fs::path real;
  struct stat st{};
};

Result<Examined> examine(const HostRoot& host, const std::string& path) {
  const auto dir = host.canonical(parent_of(path));
  const std::string name = fs::path(path).filename().string();
  if (!dir || name.empty()) return fail_os(shown(path) + " not found", ENOENT);
  Examined e{host.resolve(*dir / name), {}};
  if (::lstat(e.real.c_str(), &e.st) != 0) {
    return errno == ENOENT ? fail_os(shown(path) + " not found", ENOENT) : fail_os("cannot examine " + shown(path), errno);
  }
  return e;
}

// Where `path` lies in the image: its directories resolved through the links the image already
// holds (a userland may make /bin a link to usr/bin), its last component as it is.
std::string in_image(const ArchiveBuilder& archive, const std::string& path) {
  std::string done = "/";
  std::vector<std::string> todo;
  for (const auto& c : fs::path(path).relative_path()) todo.insert(todo.begin(), c.string());
  for (int hops = 0; !todo.empty();) {
    const std::string component = todo.back();
    todo.pop_back();
    const std::string next = normal(fs::path(done) / component);
    const auto entry = archive.entries().find(normalize_archive_path(next));
    const auto* link = entry == archive.entries().end() ? nullptr : std::get_if<Symlink>(&entry->second);
    if (todo.empty() || !link || ++hops > kMaxSymlinkHops) {
      done = next;
      continue;
    }
    const fs::path target = link->target;
    done = target.is_absolute() ? "/" : done;
    std::vector<std::string> pieces;
    for (const auto& c : target.relative_path()) pieces.push_back(c.string());
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) todo.push_back(*it);
  }
  return normal(done);
}

// Copies the chain of links from `path` into the image and returns what it ends in. With
// `keep_existing`, a regular file the image already holds on the way (the userland's loader or
// C library) ends the chain and stays as it is.
Result<Placed> place_links(const HostRoot& host, ArchiveBuilder& archive, const fs::path& path, bool keep_existing,
                           bool* existing = nullptr) {
  std::string current = normal(path);
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    const std::string located = in_image(archive, current);
    if (keep_existing) {
      const auto entry = archive.entries().find(normalize_archive_path(located));
      if (entry != archive.entries().end() && std::holds_alternative<File>(entry->second)) {
        if (existing) *existing = true;
        Placed placed{located, {}, {}};
        placed.st.st_mode = S_IFREG | std::get<File>(entry->second).mode;
        return placed;
      }
    }
    auto e = examine(host, current);
    if (!e) return fail(std::move(e.error()));
    if (!S_ISLNK(e->st.st_mode)) return Placed{located, e->real.string(), e->st};
    const auto dir = host.canonical(parent_of(current));
    const auto target = dir ? host.read_link(*dir / fs::path(current).filename()) : std::nullopt;
    if (!target) return fail("cannot read the symbolic link " + shown(current));
    archive.add_symlink(located, target->string(), 0777);
    current = normal(target->is_absolute() ? *target : fs::path(parent_of(located)) / *target);
  }
  return fail("too many levels of symbolic links from " + shown(path));
}

Result<std::string> place_regular_file(const HostRoot& host, ArchiveBuilder& archive, const fs::path& path,
                                       bool keep_existing, Placed* where) {
  bool existing = false;
  auto placed = place_links(host, archive, path, keep_existing, &existing);
  if (!placed) return fail(std::move(placed.error()));
  if (where) *where = *placed;
  if (existing) return std::get<File>(archive.entries().at(normalize_archive_path(placed->path))).data;
  if (!S_ISREG(placed->st.st_mode)) return fail(shown(placed->path) + " is not a regular file");
  auto data = read_whole_file(placed->real);
  if (!data) return fail(std::move(data.error()).context("failed to read " + shown(placed->path)));
  archive.add_file(placed->path, placed->st.st_mode & 07777, *data);
  return data;
}

class Closure {
 public:
  Closure(const HostRoot& host, ArchiveBuilder& archive)
      : host_(host), archive_(archive), target_(native_elf_target()), default_dirs_(default_library_dirs(target_)) {}

  Result<void> add_program(const fs::path& program) {
    if (!program.is_absolute()) return fail("program " + shown(program) + " is not an absolute path");
    bool gcc_s_wanted = false;
    if (auto r = add_object(normal(program), true, {}, gcc_s_wanted); !r) return r;
    if (gcc_s_wanted) {
      // Searched as the loader does for a library no object names.
      if (const auto found = find_library(std::string(kGccS), {}, {})) {
        bool ignored = false;
        if (auto r = add_object(found->path, false, {}, ignored); !r) return r;
      }
    }
    return {};
  }

  const std::vector<std::string>& objects() const { return order_; }

  Result<void> finish() {
    if (cache_wanted_ && host_.is_regular_file(kLdSoCache)) {
      return add_host_files({fs::path(kLdSoCache)}, host_, archive_);
    }
    return {};
  }

 private:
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
    auto data = place_regular_file(host_, archive_, path, !is_program, &placed);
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
    if (is_program) program_rpath = expand(info->rpath, origin);
    std::vector<std::string> rpath;
    if (info->runpath.empty()) {
      rpath = expand(info->rpath, origin);
      rpath.insert(rpath.end(), program_rpath.begin(), program_rpath.end());
    }
    const std::vector<std::string> runpath = expand(info->runpath, origin);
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

  // $ORIGIN and ${ORIGIN} replaced; entries naming other substitutions or relative to the working
  // directory are dropped, as nothing in the image could satisfy them.
  static std::vector<std::string> expand(const std::vector<std::string>& dirs, const std::string& origin) {
    std::vector<std::string> out;
    for (std::string dir : dirs) {
      for (const std::string_view token : {std::string_view("${ORIGIN}"), std::string_view("$ORIGIN")}) {
        for (size_t at = dir.find(token); at != std::string::npos; at = dir.find(token, at + origin.size())) {
          dir.replace(at, token.size(), origin);
        }
      }
      if (dir.find('$') == std::string::npos && dir.starts_with('/')) out.push_back(normal(dir));
    }
    return out;
  }

  const std::vector<std::string>& conf_dirs() {
    if (!conf_dirs_) conf_dirs_ = ld_so_conf_dirs(host_);
    return *conf_dirs_;
  }

  // Whether the host path is a regular file (through links) that is ELF of the image's kind.
  bool fits(const std::string& candidate) {
    const auto real = host_.canonical(candidate);
    if (!real || !host_.is_regular_file(*real)) return false;
    const auto bytes = host_.read_file(*real);
    if (!bytes) return false;
    const auto header = elf::read_header(elf::read_from_memory(*bytes));
    return header && header->elf_class == target_.elf_class && header->machine == target_.machine;
  }

  std::optional<Found> find_library(const std::string& name, const std::vector<std::string>& rpath,
                                    const std::vector<std::string>& runpath) {
    for (const auto* dirs : {&rpath, &runpath}) {
      for (const auto& dir : *dirs) {
        if (const std::string c = normal(fs::path(dir) / name); fits(c)) return Found{c, false};
      }
    }
    for (const auto& dir : conf_dirs()) {
      if (const std::string c = normal(fs::path(dir) / name); fits(c)) {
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

Result<void> add_tree(const HostRoot& host, ArchiveBuilder& archive, const std::string& path, const Placed& dir) {
  archive.add_dir(path, dir.st.st_mode & 07777);
  auto names = host.list_dir(host.canonical(path).value_or(fs::path(path)));
  if (!names) return fail("cannot list the directory " + shown(path));
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string child = normal(fs::path(path) / name);
    auto e = examine(host, child);
    if (!e) return fail(std::move(e.error()));
    if (S_ISDIR(e->st.st_mode)) {
      if (auto r = add_tree(host, archive, child, Placed{child, e->real.string(), e->st}); !r) return r;
    } else if (S_ISLNK(e->st.st_mode)) {
      const auto target = host.read_link(*host.canonical(path) / name);
      if (!target) return fail("cannot read the symbolic link " + shown(child));
      archive.add_symlink(child, target->string(), 0777);
    } else if (S_ISREG(e->st.st_mode)) {
      auto data = read_whole_file(e->real);
      if (!data) return fail(std::move(data.error()).context("failed to read " + shown(child)));
      archive.add_file(child, e->st.st_mode & 07777, std::move(*data));
    } else {
      return fail(shown(child) + " is neither a regular file, a directory nor a symbolic link");
    }
  }
  return {};
}

}  // namespace

bool image_holds(const ArchiveBuilder& archive, const fs::path& path) {
  return archive.entries().contains(normalize_archive_path(in_image(archive, normal(path))));
}

Result<void> add_host_programs(const std::vector<fs::path>& programs, const HostRoot& host, ArchiveBuilder& archive) {
  Closure closure(host, archive);
  for (const auto& program : programs) {
    if (auto r = closure.add_program(program); !r) return r;
  }
  return closure.finish();
}

Result<std::vector<std::string>> host_closure(const fs::path& program, const HostRoot& host) {
  ArchiveBuilder scratch(0);
  Closure closure(host, scratch);
  if (auto r = closure.add_program(program); !r) return fail(std::move(r.error()));
  return closure.objects();
}

Result<void> add_host_files(const std::vector<fs::path>& files, const HostRoot& host, ArchiveBuilder& archive) {
  for (const auto& file : files) {
    if (!file.is_absolute()) return fail("file " + shown(file) + " is not an absolute path");
    auto placed = place_links(host, archive, file, false);
    if (!placed) return fail(std::move(placed.error()).context("cannot add file " + shown(file)));
    if (S_ISDIR(placed->st.st_mode)) {
      if (auto r = add_tree(host, archive, placed->path, *placed); !r) {
        return fail(std::move(r.error()).context("cannot add directory " + shown(file)));
      }
    } else if (S_ISREG(placed->st.st_mode)) {
      auto data = read_whole_file(placed->real);
      if (!data) return fail(std::move(data.error()).context("failed to read " + shown(placed->path)));
      archive.add_file(placed->path, placed->st.st_mode & 07777, std::move(*data));
    } else {
      return fail("cannot add file " + shown(file) + ": " + shown(placed->path) +
                  " is neither a regular file, a directory nor a symbolic link");
    }
  }
  return {};
}

}  // namespace tovrel
