#pragma once
// Signing an EFI image for Secure Boot with sbsign (Debian's sbsigntool).

#include <filesystem>
#include <optional>

#include "support/error.h"

namespace tovrel {

// The sbsign program on the search path (PATH, else the default one), or nothing.
std::optional<std::filesystem::path> find_sbsign();

// Runs `sbsign --key KEY --cert CERT --output OUTPUT INPUT`, standard input from /dev/null, its
// output collected. A failure says what sbsign said last.
Result<void> sbsign(const std::filesystem::path& program, const std::filesystem::path& key,
                    const std::filesystem::path& cert, const std::filesystem::path& input,
                    const std::filesystem::path& output);

}  // namespace tovrel
