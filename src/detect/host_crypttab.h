#pragma once
// The image's /etc/crypttab, made from the host's: the lines of the LUKS mappings beneath the
// host's root and resume devices, each naming its device so that the image finds it at boot,
// their options checked against what the image can do.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// The LUKS UUID, as dm/uuid holds it (no hyphens, lower case), of the device that a crypttab
// device field names on the host: the value of UUID= and /dev/disk/by-uuid/; otherwise the
// block device the field leads to (a path's node or link, PARTUUID=, LABEL= and PARTLABEL= by
// their /dev/disk/by-* links, PARTLABEL= also by the partition name sysfs shows), then the open
// LUKS mapping that holds that device. Nothing when the host cannot tell.
std::optional<std::string> host_luks_uuid(const HostRoot& host, std::string_view device);

// "ae2490a9-86be-4745-bac6-4b86bb685622" for "ae2490a986be4745bac64b86bb685622"; nothing for a
// value that is not 32 hexadecimal digits.
std::optional<std::string> hyphenated_uuid(std::string_view uuid);

struct ImageCrypttab {
  std::string text;                // the image's crypttab; empty when no line is needed
  std::vector<std::string> notes;  // "note: ..." lines for the build's output
};

// The lines of the host's crypttab `text` whose mapping name is one of `names` or whose device
// (as host_luks_uuid finds it) has one of `uuids` (the LUKS UUIDs of those mappings, in the same
// order, as dm/uuid holds them). Each keeps its fields, with its device written as UUID=<UUID>
// unless it already is: the device's UUID, else that of the mapping the line names. The other
// lines are left out, each with a note; so are options the image leaves to the real root. An
// error names the first needed line that asks what the image cannot do at boot.
Result<ImageCrypttab> image_crypttab(const HostRoot& host, std::string_view text, const std::vector<std::string>& names,
                                     const std::vector<std::string>& uuids);

}  // namespace tovrel
