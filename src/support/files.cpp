/*
 * Reads and writes whole files through file descriptors, with errno as the error. Reads and writes
 * cut short by a signal are taken up again, and partial ones are continued. A descriptor from
 * create_temporary_beside belongs to the caller, who must close it.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace tovrel {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::os(errno));
  auto data = read_to_end(fd);
  ::close(fd);
  return data;
}

Result<std::string> read_to_end(int fd) {
  std::string data;
  struct stat st{};
  // Only a hint that saves reallocations: files under /proc report size 0 yet have content, so the
  // loop reads until read returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(errno));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> write_all_fd(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::pair<int, std::filesystem::path>> create_temporary_beside(const std::filesystem::path& output) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const std::filesystem::path dir = output.parent_path();
  for (int attempt = 0;; ++attempt) {
    char suffix[17];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    const std::filesystem::path temp = dir / ("." + output.filename().native() + ".tmp-" + suffix);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{fd, temp};
    // Only a name already taken is worth another try, and attempts 0 to 100 allow 101 names.
    // O_EXCL makes open fail on an existing name, even a dangling link.
    if (errno != EEXIST || attempt == 100) return fail(Error::os(errno));
  }
}

}  // namespace tovrel
