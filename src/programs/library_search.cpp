/*
 * Works out the ordered lists of directories in which a library is sought. Reading the host's
 * configuration is a recursion between read_conf_file and add_pattern, which share one ConfReading
 * so that files and directories already met are skipped; parse_ld_so_conf only splits text. The
 * two remaining functions touch no file system: one expands an object's own search paths, the
 * other lists fixed directories by ELF target.
 */
#include "programs/library_search.h"

#include <elf.h>
#include <fnmatch.h>

#include <algorithm>
#include <set>

#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxIncludeDepth = 16;  // how deep includes may go

// What the reading has found so far: the directories, and the files already read. Each file is
// read once: a file's first reading brings all it includes, and files that include their own
// directory would otherwise be read files^depth times.
struct ConfReading {
  std::vector<std::string> dirs;
  std::set<std::string> seen_dirs;
  std::set<fs::path> read_files;
};

void read_conf_file(const HostRoot& host, const fs::path& file, int depth, ConfReading& reading);

void add_pattern(const HostRoot& host, const fs::path& including_dir, const std::string& pattern, int depth,
                 ConfReading& reading) {
  const fs::path full = fs::path(pattern).is_absolute() ? fs::path(pattern) : including_dir / pattern;
  const fs::path dir = full.parent_path();
  const std::string name = full.filename().string();
  // Without a wildcard there is no need to list the directory; read_conf_file itself ignores a
  // name that is no regular file.
  if (name.find_first_of("*?[") == std::string::npos) {
    read_conf_file(host, full, depth, reading);
    return;
  }
  auto names = host.list_dir(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& entry : *names) {
    // FNM_PERIOD keeps a wildcard from matching a leading dot: *.conf takes a.conf but not
    // .a.conf.
    if (::fnmatch(name.c_str(), entry.c_str(), FNM_PERIOD) == 0) read_conf_file(host, dir / entry, depth, reading);
  }
}

void read_conf_file(const HostRoot& host, const fs::path& file, int depth, ConfReading& reading) {
  if (depth > kMaxIncludeDepth || !host.is_regular_file(file)) return;
  // The file is recorded before its includes are followed, so one that includes itself stops here.
  // The depth test comes first, so a file refused as too deep can still be read through a shorter
  // chain.
  if (!reading.read_files.insert(file.lexically_normal()).second) return;
  const auto text = host.read_file(file);
  if (!text) return;
  for (const auto& entry : parse_ld_so_conf(*text)) {
    if (entry.include) {
      // Recursing at the include's place keeps the order: a file listing /a, an include of a file
      // that lists /b, then /c gives /a, /b, /c.
      add_pattern(host, file.parent_path(), entry.value, depth + 1, reading);
    } else if (reading.seen_dirs.insert(entry.value).second) {
      reading.dirs.push_back(entry.value);
    }
  }
}

}  // namespace

std::vector<LdSoConfEntry> parse_ld_so_conf(std::string_view text) {
  std::vector<LdSoConfEntry> conf;
  for (const auto line : split_at(text, "\n")) {
    const std::string_view content = line.substr(0, line.find('#'));
    const auto parts = split_at(content, " \t");
    if (parts.empty() || parts[0] == "hwcap") continue;
    if (parts[0] == "include") {
      for (size_t i = 1; i < parts.size(); ++i) conf.push_back({true, std::string(parts[i])});
      continue;
    }
    // The line is split again because ':' and ',' separate directories but stay part of an include
    // pattern. "/opt/a:/opt/b/=x" gives /opt/a and /opt/b.
    for (auto word : split_at(content, " \t:,")) {
      word = word.substr(0, word.find('='));
      // ldconfig drops trailing slashes; a bare "/" stays.
      while (word.size() > 1 && word.ends_with('/')) word.remove_suffix(1);
      if (!word.empty()) conf.push_back({false, std::string(word)});
    }
  }
  return conf;
}

std::vector<std::string> ld_so_conf_dirs(const HostRoot& host) {
  ConfReading reading;
  read_conf_file(host, "/etc/ld.so.conf", 0, reading);
  return std::move(reading.dirs);
}

std::vector<std::string> expand_search_dirs(const std::vector<std::string>& dirs, const std::string& origin) {
  std::vector<std::string> out;
  for (std::string dir : dirs) {
    for (const std::string_view token : {std::string_view("${ORIGIN}"), std::string_view("$ORIGIN")}) {
      // The search resumes after the inserted text, so an origin that itself holds the token
      // cannot cause an endless loop. With origin /opt/app/bin, $ORIGIN/../lib becomes
      // /opt/app/bin/../lib, normalised below to /opt/app/lib.
      for (size_t at = dir.find(token); at != std::string::npos; at = dir.find(token, at + origin.size())) {
        dir.replace(at, token.size(), origin);
      }
    }
    if (dir.find('$') == std::string::npos && dir.starts_with('/')) {
      out.push_back(fs::path("/" / fs::path(dir).relative_path()).lexically_normal().string());
    }
  }
  return out;
}

std::vector<std::string> default_library_dirs(ElfTarget target) {
  std::string triplet;
  switch (target.machine) {
    case EM_X86_64:
      triplet = "x86_64-linux-gnu";
      break;
    case EM_386:
      triplet = "i386-linux-gnu";
      break;
    case EM_AARCH64:
      triplet = "aarch64-linux-gnu";
      break;
    case EM_RISCV:
      triplet = "riscv64-linux-gnu";
      break;
    case EM_PPC64:
      triplet = "powerpc64le-linux-gnu";
      break;
    case EM_S390:
      triplet = "s390x-linux-gnu";
      break;
    default:
      break;
  }
  // A machine the switch does not list leaves the triplet empty and gets just the plain
  // directories. A 32-bit EM_386 target gets the two i386-linux-gnu directories, then /lib and
  // /usr/lib.
  std::vector<std::string> dirs;
  if (!triplet.empty()) {
    dirs.push_back("/lib/" + triplet);
    dirs.push_back("/usr/lib/" + triplet);
  }
  if (target.elf_class == ELFCLASS64) {
    dirs.push_back("/lib64");
    dirs.push_back("/usr/lib64");
  }
  dirs.push_back("/lib");
  dirs.push_back("/usr/lib");
  return dirs;
}

}  // namespace tovrel
