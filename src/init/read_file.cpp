/*
 * Small file helpers built directly on POSIX calls: read_first_line trims what read_file returns,
 * while write_all and names_in stand alone. The read and write loops retry after EINTR, so a
 * signal does not cut a transfer short.
 */
#include "init/read_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovrel::init {

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, and callers read it to learn why the read failed.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::optional<std::string> read_first_line(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  std::string line = data->substr(0, data->find('\n'));
  const size_t first = line.find_first_not_of(" \t\r");
  // An empty or blank first line gives an empty string, which keeps it distinct from the nothing
  // of an unreadable file.
  if (first == std::string::npos) return std::string();
  // With " ab \r" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tovrel::init
