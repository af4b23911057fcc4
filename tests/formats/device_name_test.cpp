/*
 * Checks how the text that names a device is sorted into a tag (UUID, PARTUUID, LABEL, PARTLABEL)
 * or a path. Each text goes through parse_device_name, and shown turns the kind and value into one
 * string to compare.
 */
#include "formats/device_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::init {
namespace {

// The kind is used as an index, so kKinds must list the names in the order of the enumeration, and
// a new kind needs a name here or the read goes past the end.
std::string shown(const std::optional<DeviceName>& name) {
  if (!name) return "none";
  static const char* const kKinds[] = {"path", "uuid", "partuuid", "label", "partlabel"};
  return std::string(kKinds[static_cast<int>(name->kind)]) + " " + name->value;
}

// Quotes are dropped only as a pair: LABEL=" keeps its single quote, while PARTLABEL="" becomes
// empty. Tags must be in capitals, and a by-uuid link with nothing or with a further slash after
// it stays a path.
TEST(ParseDeviceName, TagsLinksAndPaths) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"UUID=5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f", "uuid 5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f"},
      {"PARTUUID=0d5e7a8c-02", "partuuid 0d5e7a8c-02"},
      {"LABEL=root", "label root"},
      {"PARTLABEL=debroot", "partlabel debroot"},
      {"LABEL=\"my disk\"", "label my disk"},
      {"LABEL=\"", "label \""},
      {"UUID=", "uuid "},
      {"PARTLABEL=\"\"", "partlabel "},
      {"", "none"},
      // udev's links stand for their tags, its escapes undone.
      {"/dev/disk/by-uuid/5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f", "uuid 5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f"},
      {"/dev/disk/by-partuuid/0d5e7a8c-02", "partuuid 0d5e7a8c-02"},
      {"/dev/disk/by-label/my\\x20disk", "label my disk"},
      {"/dev/disk/by-label/back\\x5cslash", "label back\\slash"},
      {"/dev/disk/by-label/not\\xzzescaped\\x2", "label not\\xzzescaped\\x2"},
      {"/dev/disk/by-partlabel/EFI\\x20System\\x20Partition", "partlabel EFI System Partition"},
      {"/dev/disk/by-uuid/", "path /dev/disk/by-uuid/"},
      {"/dev/disk/by-uuid/a/b", "path /dev/disk/by-uuid/a/b"},
      // The rest are paths, matched with the names udev would give a device.
      {"/dev/disk/by-id/virtio-root-part1", "path /dev/disk/by-id/virtio-root-part1"},
      {"/dev/disk/by-path/pci-0000:00:04.0-part1", "path /dev/disk/by-path/pci-0000:00:04.0-part1"},
      {"/dev/mapper/cryptroot", "path /dev/mapper/cryptroot"},
      {"/dev/debian-vg/root", "path /dev/debian-vg/root"},
      {"/dev/vda2", "path /dev/vda2"},
      {"uuid=5f0c2d3e", "path uuid=5f0c2d3e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto name = parse_device_name(c.text);
    EXPECT_EQ(shown(name), c.want);
    if (name) {
      // The text stays as it was given, even where the value is unescaped or unquoted.
      EXPECT_EQ(name->text, c.text);
    }
  }
}

}  // namespace
}  // namespace tovrel::init
