#pragma once
// The names a device goes by on the kernel command line (root=, resume=, rd.luks.key=), in a
// crypttab and an fstab: a tag that libblkid finds on the device, or a path below /dev. Parsing
// only; the init matches a name with the devices present (root_search.h).

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::init {

// A device's name. The /dev/disk/by-uuid/, by-partuuid/, by-label/ and by-partlabel/ links udev
// makes stand for their tags, with udev's "\xNN" escapes undone, since they name what is on the
// device; every other path (/dev/vda2, /dev/mapper/<name>, /dev/<vg>/<lv>, /dev/md/<name>,
// /dev/disk/by-id/..., /dev/disk/by-path/...) stays a path, which names a device by its kernel
// name, the names udev would give it, or the number of its node.
struct DeviceName {
  enum class Kind { Path, Uuid, PartUuid, Label, PartLabel };
  Kind kind = Kind::Path;
  std::string value;  // the path, or the tag's value
  std::string text;   // as written, for messages
};

// "UUID=", "PARTUUID=", "LABEL=" and "PARTLABEL=" (a value in double quotes loses them) and the
// links above name tags; anything else is a path. Nothing for "". A tag without a value names
// no device.
std::optional<DeviceName> parse_device_name(std::string_view text);

// `text` with udev's escapes in link names ("\x20" for a space) undone; a '\' that starts no
// escape stays.
std::string unescape_udev_name(std::string_view text);

}  // namespace tovrel::init
