#pragma once
// Signing an EFI image for Secure Boot with sbsign (Debian's sbsigntool).

#include <filesystem>
#include <optional>

#include "formats/error.h"

namespace tovrel {

// The sbsign program on the search path (PATH, else the default one), or nothing.
std::optional<std::filesystem::path> find_sbsign();

// Runs `sbsign --key KEY --cert CERT --output /dev/fd/4 /dev/fd/3`, with the open files
// `input_fd` as its descriptor 3 and `output_fd` (a regular file, which it truncates and writes)
// as its 4: it reads and writes those files, whatever their names come to lead to meanwhile.
// Standard input is /dev/null, its output collected. A signal that ends the caller meanwhile is
// passed on to it (see removed_on_signal.h). A failure says what sbsign said last.
Result<void> sbsign(const std::filesystem::path& program, const std::filesystem::path& key,
                    const std::filesystem::path& cert, int input_fd, int output_fd);

}  // namespace tovrel
