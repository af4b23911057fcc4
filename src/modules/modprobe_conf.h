#pragma once
// The host's module settings that travel into the image: the "options" and "blacklist" lines of
// /etc/modprobe.d/*.conf for the modules the image holds, so that the init loads them as the
// host's modprobe would.

#include <set>
#include <string>

#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// Where the image keeps them.
inline constexpr const char* kImageModprobeConf = "etc/modprobe.d/tovrel.conf";

// The lines for `modules` (names as the kernel knows them, '-' as '_'), from the files in name
// order, as one modprobe.d file; "" when none apply or the host has no /etc/modprobe.d.
Result<std::string> host_modprobe_conf(const HostRoot& host, const std::set<std::string>& modules);

}  // namespace tovrel
