/*
 * Makes a uniquely named directory under the system's temporary directory and deletes it with all
 * its content on destruction. The methods that fill it take paths relative to the root, since
 * joining an absolute path would replace the root.
 */
#include "support/temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tovrel::testing {
namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "tovrel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so root_ is taken from the string
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  // Errors go into ec and are dropped, as throwing from a destructor would end the process.
  std::error_code ec;
  // Unmount nothing: tests never mount into the tree outside their own namespace.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

fs::path TempTree::write(std::string_view relative, std::string_view content, int mode) const {
  const fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement. The chmod after it sets the
  // exact mode, which the umask would otherwise reduce.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

fs::path TempTree::mkdir(std::string_view relative) const {
  const fs::path p = path(relative);
  fs::create_directories(p);
  return p;
}

fs::path TempTree::symlink(std::string_view relative, std::string_view target) const {
  const fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  // The target is stored as given and need not exist.
  fs::create_symlink(fs::path(target), p);
  return p;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tovrel::testing
