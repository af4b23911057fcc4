#pragma once
// etc/initramfs/modules.load: the module files to load at boot, one absolute path per line,
// each after the modules it depends on.

#include <string>
#include <string_view>
#include <vector>

#include "formats/image_layout.h"

namespace tovrel::init {

// The paths in file order. Spaces, tabs and a carriage return around a path are dropped; blank
// lines are skipped.
std::vector<std::string> parse_modules_load(std::string_view text);

}  // namespace tovrel::init
