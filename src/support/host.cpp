/*
 * Looks up files below a root directory that stands for the host's /. resolve puts the root in
 * front of a path, and the other methods reach the file system through it. canonical walks the
 * links itself, because the kernel would follow an absolute link from its own root and so leave
 * this one.
 */
#include "support/host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <deque>

#include "support/files.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel's path walk allows

// Puts the parts of `path` before what is still to be walked, in order, without empty parts:
// usr//bin before [sh] gives [usr, bin, sh].
void push_components(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) pieces.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  todo.insert(todo.begin(), pieces.begin(), pieces.end());
}

std::string join(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) out += "/" + c;
  return out.empty() ? "/" : out;
}

}  // namespace

fs::path HostRoot::resolve(const fs::path& host_path) const {
  if (root_ == "/") return host_path.is_absolute() ? host_path : "/" / host_path;
  // relative_path takes the leading slash off; an absolute right side would make the / operator
  // drop the root. With root /srv/img, /etc/fstab becomes /srv/img/etc/fstab.
  return root_ / host_path.relative_path();
}

Result<std::string> HostRoot::read_file(const fs::path& host_path) const {
  return read_whole_file(resolve(host_path));
}

// Gives nothing both for a file that cannot be read and for one that is not UTF-8; an empty file
// gives an empty string.
std::optional<std::string> HostRoot::read_text(const fs::path& host_path) const {
  auto text = read_file(host_path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(trim_white_space(*text));
}

bool HostRoot::is_regular_file(const fs::path& host_path) const {
  return tovrel::is_regular(resolve(host_path));
}

bool HostRoot::is_directory(const fs::path& host_path) const {
  return tovrel::is_dir(resolve(host_path));
}

std::optional<fs::path> HostRoot::canonical(const fs::path& host_path) const {
  std::deque<std::string> todo;
  push_components(todo, host_path.native());
  std::vector<std::string> done;
  int hops = 0;
  while (!todo.empty()) {
    std::string component = std::move(todo.front());
    todo.pop_front();
    if (component == ".") continue;
    if (component == "..") {
      // Works on the resolved path, so link/.. is the parent of the link's target. At the root, ..
      // stays there.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(component));
    const fs::path real = resolve(join(done));
    struct stat st{};
    if (::lstat(real.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk, so that links in a circle end it.
      if (++hops > kMaxSymlinkHops) return std::nullopt;
      auto target = read_link(join(done));
      if (!target) return std::nullopt;
      done.pop_back();
      // An absolute target starts again at the host's root; a relative one goes on from the link's
      // own directory.
      if (target->is_absolute()) done.clear();
      push_components(todo, target->native());
    } else if (!todo.empty() && !S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
  }
  return fs::path(join(done));
}

std::optional<std::string> HostRoot::block_device_number(const fs::path& host_path) const {
  const auto path = canonical(host_path);
  struct stat st{};
  if (!path || ::stat(resolve(*path).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  // Written as major:minor, for example 8:1.
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

std::optional<fs::path> HostRoot::read_link(const fs::path& host_path) const {
  const fs::path real = resolve(host_path);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(real.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
    // target of 256 bytes is therefore read again with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Names come in the order the directory gives them, not sorted.
std::optional<std::vector<std::string>> HostRoot::list_dir(const fs::path& host_path) const {
  DIR* dir = ::opendir(resolve(host_path).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace tovrel
