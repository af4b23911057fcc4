#pragma once
// The firmware files that the image's modules name in their .modinfo (firmware=), taken from the
// host's /lib/firmware and put at the same paths in the image, where the kernel's loader looks
// when a driver asks for one. A file that is a symbolic link goes in as the file it leads to,
// so the image never holds a link whose target was left out.

#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_builder.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// The compressed forms the kernel's firmware loader reads besides the plain file.
struct FirmwareForms {
  bool xz = true;
  bool zst = true;
  bool operator==(const FirmwareForms&) const = default;
};

// From the kernel's configuration text: CONFIG_FW_LOADER_COMPRESS with its _XZ and _ZSTD choices
// (a kernel whose configuration has no _XZ choice at all reads xz alone).
FirmwareForms parse_firmware_forms(std::string_view kernel_config);

// From /boot/config-<kernel_version>; both forms when the host has no such file.
FirmwareForms firmware_forms(const HostRoot& host, const std::string& kernel_version);

// Adds each named file to the archive under lib/firmware: the plain file if the host has it, else
// its ".zst" form, else its ".xz" form (the order the kernel tries them in), if the kernel reads it.
// Returns the names found in none of those forms.
Result<std::vector<std::string>> add_firmware(const HostRoot& host, const FirmwareForms& forms,
                                              const std::set<std::string>& names, ArchiveBuilder& archive);

// The one line that reports missing firmware: their number and the first few names; "" for none.
std::string missing_firmware_note(const std::vector<std::string>& missing);

}  // namespace tovrel
