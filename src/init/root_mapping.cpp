/*
 * Decides whether the one open LUKS mapping gets the name that root= asks for. The checks run as a
 * chain in which any failure returns nothing; the last line pairs the present name with the wanted
 * one. Nothing is renamed here.
 */
#include "init/root_mapping.h"

#include <algorithm>
#include <string_view>

namespace tovrel::init {

std::optional<MappingRename> root_mapping_rename(const RootSpec& root, const StorageOptions& options,
                                                 size_t crypttab_lines, const std::vector<std::string>& taken,
                                                 const std::vector<OpenMapping>& luks_open, size_t luks_unopened) {
  constexpr std::string_view kMapper = "/dev/mapper/";
  // Device mapper's limit on a name, with its NUL.
  constexpr size_t kNameLength = 128;
  if (root.kind != RootSpec::Kind::Path || !root.value.starts_with(kMapper)) return std::nullopt;
  const std::string name = root.value.substr(kMapper.size());
  // With the NUL counted in the 128, a name has at most 127 characters. "control" is device
  // mapper's own node in /dev/mapper.
  if (name.empty() || name.size() >= kNameLength || name == "." || name == ".." || name == "control" ||
      name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  if (crypttab_lines != 0 || !options.luks_names.empty()) return std::nullopt;
  // Exactly one mapping leaves no doubt which is meant, and makes front() below valid.
  if (luks_open.size() != 1 || luks_unopened != 0) return std::nullopt;
  if (std::find(taken.begin(), taken.end(), name) != taken.end()) return std::nullopt;
  const OpenMapping& mapping = luks_open.front();
  if (!mapping.name.starts_with("luks-")) return std::nullopt;
  static constexpr std::string_view kLayers[] = {"LVM2_member", "linux_raid_member", "crypto_LUKS", "swap"};
  if (mapping.content.empty() ||
      std::find(std::begin(kLayers), std::end(kLayers), mapping.content) != std::end(kLayers)) {
    return std::nullopt;
  }
  return MappingRename{mapping.name, name};
}

}  // namespace tovrel::init
