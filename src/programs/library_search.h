#pragma once
// Where the dynamic loader looks for a library named without a '/': the directories of
// /etc/ld.so.conf and the files it includes (which ldconfig turns into the loader's cache), then
// the machine's default directories.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "programs/elf_dynamic.h"
#include "support/host.h"

namespace tovrel {

// One ld.so.conf file, in order: its directories and the patterns of its `include` lines.
// '#' starts a comment; directories may be separated by white space, ':' or ','; a "dir=type"
// word keeps its directory and trailing slashes go; `hwcap` lines are ignored.
struct LdSoConfEntry {
  bool include = false;  // a pattern of files to read, else a directory
  std::string value;
  bool operator==(const LdSoConfEntry&) const = default;
};
std::vector<LdSoConfEntry> parse_ld_so_conf(std::string_view text);

// The directories of /etc/ld.so.conf on the host and of every file it includes, recursively, in
// the order the loader's cache takes them, each once. An include pattern may hold '*', '?' and
// '[...]' in its last component; the files it matches are taken in name order, as glob(3) sorts
// them; a relative pattern is taken from the including file's directory. Each file is read once,
// however often it is included, and includes go 16 deep at most. A missing file gives no
// directories.
std::vector<std::string> ld_so_conf_dirs(const HostRoot& host);

// An object's DT_RPATH or DT_RUNPATH directories as the loader takes them, `origin` being the
// directory of the object: $ORIGIN and ${ORIGIN} replaced, each normalised; entries naming other
// substitutions or relative to the working directory are dropped, as nothing in an image could
// satisfy them.
std::vector<std::string> expand_search_dirs(const std::vector<std::string>& dirs, const std::string& origin);

// The loader's built-in directories for programs of `target`: the multiarch directories of its
// machine, the lib64 ones of a 64-bit machine, then /lib and /usr/lib.
std::vector<std::string> default_library_dirs(ElfTarget target);

}  // namespace tovrel
