/*
 * Checks, without running anything, that the libraries in the image define the symbol versions its
 * ELF files ask of them, and fails on the first one missing. It collects the parsed objects, then
 * the loaders they name, then repeats the loader's search for each needed file. The later passes
 * look objects up by path, so the collection must be complete before they start.
 */
#include "programs/symbol_versions.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "programs/elf_dynamic.h"
#include "programs/image_lookup.h"
#include "programs/library_search.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

// The literal is in two pieces because E is a hexadecimal digit and would be read as part of the
// \x7f escape.
constexpr std::string_view kElfMagic = "\x7f" "ELF";
constexpr std::string_view kLdSoCache = "/etc/ld.so.cache";

}  // namespace

Result<void> check_symbol_versions(const ArchiveBuilder& archive, const std::vector<std::string>& conf_dirs) {
  const ElfTarget target = native_elf_target();
  // Every ELF file of the image's kind, by absolute image path. Files that do not parse are not
  // this check's concern: nothing the loader could run.
  std::map<std::string, DynamicInfo> objects;
  for (const auto& [path, entry] : archive.entries()) {
    const auto* file = std::get_if<File>(&entry);
    if (!file || !file->data.starts_with(kElfMagic)) continue;
    auto info = parse_dynamic(file->data);
    if (info && info->elf_class == target.elf_class && info->machine == target.machine) {
      // Archive keys have no leading slash; the one added here makes these keys match the absolute
      // paths image_file returns.
      objects.emplace("/" + path, std::move(*info));
    }
  }

  // The loaders the programs name, by their names: one already runs when a library names it.
  std::map<std::string, std::string> loaders;
  for (const auto& [path, info] : objects) {
    if (!info.interpreter) continue;
    const auto loader = image_file(archive, *info.interpreter);
    if (!loader || !objects.contains(loader->path)) continue;
    const auto& soname = objects.at(loader->path).soname;
    loaders.emplace(soname.value_or(fs::path(*info.interpreter).filename().string()), loader->path);
  }

  const auto cache = image_file(archive, std::string(kLdSoCache));
  const std::vector<std::string> defaults = default_library_dirs(target);
  for (const auto& [path, info] : objects) {
    const std::string origin = fs::path(path).parent_path().string();
    // DT_RPATH counts only without DT_RUNPATH.
    std::vector<std::string> dirs = expand_search_dirs(info.runpath.empty() ? info.rpath : info.runpath, origin);
    // The loader learns of these directories from its cache, so they do not count when the image
    // holds none.
    if (cache) dirs.insert(dirs.end(), conf_dirs.begin(), conf_dirs.end());
    dirs.insert(dirs.end(), defaults.begin(), defaults.end());

    std::map<std::string, std::optional<std::string>> libraries;  // a needed file's name -> its image path
    for (const auto& need : info.version_needs) {
      if (need.weak) continue;
      // An empty result is kept as well, so a library that was not found is sought once per
      // object, however many versions are needed from it.
      auto [known, inserted] = libraries.try_emplace(need.file);
      if (inserted) {
        if (const auto loader = loaders.find(need.file); loader != loaders.end()) {
          known->second = loader->second;
        } else if (const auto found = find_image_library(archive, need.file, dirs, target)) {
          known->second = found->path;
        }
      }
      if (!known->second) continue;
      const auto library = objects.find(*known->second);
      // A library that was not collected above, or that carries no version definitions, gives
      // nothing to compare with and is passed over.
      if (library == objects.end() || !library->second.version_defs) continue;
      const auto& defs = *library->second.version_defs;
      if (std::find(defs.begin(), defs.end(), need.version) == defs.end()) {
        return fail(shown(path.substr(1)) + " needs " + need.version + " from " + need.file + ", which the image's " +
                    shown(known->second->substr(1)) + " does not provide");
      }
    }
  }
  return {};
}

}  // namespace tovrel
