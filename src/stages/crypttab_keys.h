#pragma once
// The key files that the image's crypttab names: each goes into the image at its host path, not
// readable by others, so that the init opens its device with it and no passphrase is asked.

#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_builder.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// The key files (third field) of a crypttab's lines, in order, each once: absolute paths other
// than "none" and "-". A key under /dev, /proc or /sys (a random source for swap) is no file
// to copy, nor is one on a key device ("<path>:<device>"): the key is there at boot.
std::vector<std::string> crypttab_key_files(std::string_view crypttab);

// Adds the key files that `crypttab`, the image's crypttab (HostPlan::key_crypttab), names, from
// the host, with mode 0600. Nothing for an empty one. Fails naming a key file the host lacks or
// that is not a regular file.
Result<void> add_crypttab_key_files(const HostRoot& host, std::string_view crypttab, ArchiveBuilder& archive);

}  // namespace tovrel
