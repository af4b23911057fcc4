#pragma once
// A temporary directory tree built in the test body; removed in the destructor. Never chdirs.

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrel::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  // Creates parent directories as needed.
  std::filesystem::path write(std::string_view relative, std::string_view content, int mode = 0644) const;
  std::filesystem::path mkdir(std::string_view relative) const;
  std::filesystem::path symlink(std::string_view relative, std::string_view target) const;

 private:
  std::filesystem::path root_;
};

// The whole content of a file ("" if it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tovrel::testing
