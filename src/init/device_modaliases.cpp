#include "init/device_modaliases.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "init/read_file.h"

namespace tovrel::init {
namespace {

void walk(const std::string& dir, int depth, std::set<std::string>& seen, std::vector<std::string>& out) {
  if (auto alias = read_first_line(dir + "/modalias"); alias && !alias->empty() && seen.insert(*alias).second) {
    out.push_back(std::move(*alias));
  }
  if (depth >= kMaxSysfsDepth) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    const std::string path = dir + "/" + entry->d_name;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    // Attributes and links are no devices; "power" holds no device either, and is everywhere.
    if (type == DT_DIR && name != "power") below.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : below) walk(path, depth + 1, seen, out);
}

}  // namespace

std::vector<std::string> device_modaliases(const std::string& root) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  walk(root + "/sys/devices", 0, seen, out);
  return out;
}

}  // namespace tovrel::init
