/*
 * Locates the package under test, indexes the entries of an image by name and picks command output
 * apart, with a missing package or an unreadable image returned as nullopt for the caller to
 * judge.
 */
#include "debian_support.h"

#include <cstdlib>

#include "support/process.h"

namespace tovrel::testing {

namespace fs = std::filesystem;

fs::path package_dir() {
  const char* dir = std::getenv("TOVREL_DEBIAN_PACKAGE_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : TOVREL_PACKAGE_DIR;
}

std::optional<fs::path> built_package() {
  std::optional<fs::path> newest;
  std::error_code error;
  if (!fs::is_directory(package_dir(), error)) return newest;
  for (const auto& entry : fs::directory_iterator(package_dir())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("tovrel_") || !name.ends_with("_amd64.deb")) continue;
    // Newest by modification time, not by version; on equal times the first one seen stays.
    if (!newest || entry.last_write_time() > fs::last_write_time(*newest)) newest = entry.path();
  }
  return newest;
}

std::optional<std::map<std::string, NewcRecord>> image_entries(const fs::path& image) {
  const auto archive = zstd_decompress(image);
  if (!archive) return std::nullopt;
  const auto records = read_newc(*archive);
  if (!records) return std::nullopt;
  return newc_by_name(*records);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // Without a final newline, end is npos and substr takes the rest, so "a\nb" gives two lines
    // and "a\n" one.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace tovrel::testing
