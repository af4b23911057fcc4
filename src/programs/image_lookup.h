#pragma once
// Paths as the loader and the init see them in the image under construction: each directory
// resolved through the symbolic links the image holds (a userland may make /bin a link to
// usr/bin), and a library named without a '/' found in the directories the loader searches.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_builder.h"
#include "programs/elf_dynamic.h"

namespace tovrel {

// Where `path` (absolute) lies in the image: its directories resolved through the image's links,
// its last component as it is. Absolute, normalised.
std::string image_path(const ArchiveBuilder& archive, const std::string& path);

// The regular file `path` leads to in the image, its last component followed too: the archive
// path of the entry and the entry; nothing when the chain ends in no file.
struct ImageFile {
  std::string path;  // absolute image path
  const File* file = nullptr;
};
std::optional<ImageFile> image_file(const ArchiveBuilder& archive, const std::string& path);

// The first of `dirs` (absolute) in which `name` leads to a regular file of the image that is
// ELF of `target`'s class and machine, as the loader takes a library: nothing when none does.
std::optional<ImageFile> find_image_library(const ArchiveBuilder& archive, const std::string& name,
                                            const std::vector<std::string>& dirs, ElfTarget target);

}  // namespace tovrel
