#pragma once

#include <string>
#include <string_view>

namespace tovrel {

// The one rule by which module names are compared: the last path component, one compression
// suffix (".zst", else ".xz" or ".gz") and then one ".ko" removed, every '-' turned into '_'.
// "kernel/drivers/md/dm-mod.ko.zst" -> "dm_mod".
std::string normalize_module_name(std::string_view text);

}  // namespace tovrel
