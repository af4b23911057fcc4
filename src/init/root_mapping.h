#pragma once
// A root named /dev/mapper/<name> on an image made for any machine: no crypttab line gives a LUKS
// device that name, so the init opens the one there is as "luks-<UUID>" and then gives it the
// name root= asks for. Choosing only; storage.cpp renames.

#include <optional>
#include <string>
#include <vector>

#include "init/boot_options.h"
#include "init/storage_options.h"

namespace tovrel::init {

// An open LUKS mapping and what libblkid finds inside it ("ext4", "LVM2_member"; "" for nothing).
struct OpenMapping {
  std::string name;
  std::string content;
};

// The rename that gives the root the name `root` asks for: root= is /dev/mapper/<name>, no
// device-mapper device has that name (`taken`), the image's crypttab has no lines and rd.luks.name=
// names nothing, exactly one LUKS device is there (`luks_open` holds one mapping, "luks-...", and
// `luks_unopened` is 0), and it holds a file system rather than another layer (LVM, md, LUKS),
// whose own names root= would use. Nothing otherwise.
std::optional<MappingRename> root_mapping_rename(const RootSpec& root, const StorageOptions& options,
                                                 size_t crypttab_lines, const std::vector<std::string>& taken,
                                                 const std::vector<OpenMapping>& luks_open, size_t luks_unopened);

}  // namespace tovrel::init
