#include "init/usr_fstab.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

const char* kind_text(RootSpec::Kind kind) {
  switch (kind) {
    case RootSpec::Kind::Path: return "path";
    case RootSpec::Kind::Uuid: return "uuid";
    case RootSpec::Kind::PartUuid: return "partuuid";
    case RootSpec::Kind::Label: return "label";
    case RootSpec::Kind::PartLabel: return "partlabel";
  }
  return "?";
}

TEST(FindUsrMount, Table) {
  const struct Case {
    std::string fstab;
    std::string device;  // "<kind> <value> <text>", empty for no /usr line
    std::string fs_type = "";
    unsigned long flags = 0;
    std::string data = "";
    std::string line = "";
    std::string refused = "";
  } cases[] = {
      // As Debian's installer writes it, below the root's line.
      {"# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
       "UUID=8d1f-aa / ext4 errors=remount-ro 0 1\n"
       "UUID=0B3C-4A5D /usr xfs defaults 0 2\n",
       "uuid 0B3C-4A5D UUID=0B3C-4A5D", "xfs", 0, "", "line 3 (UUID=0B3C-4A5D /usr xfs defaults 0 2)"},
      {"/dev/mapper/vg-usr\t/usr\text4\tnodev,noatime,commit=60,ro 0 2\n", "path /dev/mapper/vg-usr /dev/mapper/vg-usr",
       "ext4", MS_NODEV | MS_NOATIME, "commit=60"},
      // The links no udev makes in the image are read as the tags they stand for.
      {"/dev/disk/by-uuid/0b3c /usr auto defaults\n", "uuid 0b3c /dev/disk/by-uuid/0b3c"},
      {"PARTLABEL=debusr /usr/ btrfs subvol=@usr,x-systemd.device-timeout=0,nofail 0 0\n",
       "partlabel debusr PARTLABEL=debusr", "btrfs", 0, "subvol=@usr"},
      {"LABEL=usr /usr ext4 noexec,exec,nosuid\n", "label usr LABEL=usr", "ext4", MS_NOSUID},
      {"PARTUUID=5e4a-02 /usr ext4\n", "partuuid 5e4a-02 PARTUUID=5e4a-02", "ext4"},
      // Only the mount point /usr: not /usr/local, not a commented line; the first line wins.
      {"#UUID=a /usr ext4 defaults\nUUID=b /usr/local ext4 defaults\nUUID=c /usr ext4 defaults\nUUID=d /usr ext4\n",
       "uuid c UUID=c", "ext4"},
      // Escapes in a field: "\040" is a space.
      {"LABEL=my\\040usr /us\\162 ext4\n", "label my usr LABEL=my usr", "ext4"},
      {"/srv/usr /usr none bind 0 0\n", "path /srv/usr /srv/usr", "none", 0, "", "",
       "a bind mount of /usr is left to the real root"},
      {"UUID=a / ext4 defaults\nUUID=b /home ext4 defaults\n", ""},
      {"", ""},
      {"/usr\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fstab);
    const auto usr = find_usr_mount(c.fstab);
    if (c.device.empty()) {
      EXPECT_FALSE(usr.has_value());
      continue;
    }
    ASSERT_TRUE(usr.has_value());
    EXPECT_EQ(std::string(kind_text(usr->device.kind)) + " " + usr->device.value + " " + usr->device.text, c.device);
    EXPECT_EQ(usr->fs_type, c.fs_type);
    EXPECT_EQ(usr->flags, c.flags);
    EXPECT_EQ(usr->data, c.data);
    if (!c.line.empty()) {
      EXPECT_EQ(usr->line, c.line);
    }
    EXPECT_EQ(usr->refused, c.refused);
  }
}

}  // namespace
}  // namespace tovrel::init
