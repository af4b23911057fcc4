#pragma once
// What the init reads to set up the storage layers beneath the root: the kernel command line's
// rd.luks*, rd.lvm.*, resume= and noresume words, the image's crypttab, and device-mapper names. Parsing
// only; storage.cpp does the work.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "init/boot_options.h"
#include "formats/crypttab.h"
#include "init/luks_keys.h"
#include "init/root_search.h"

namespace tovrel::init {

// A logical volume: its volume group and its name.
struct LvmName {
  std::string vg, lv;
  bool operator==(const LvmName&) const = default;
};

struct StorageOptions {
  bool luks = true;                      // rd.luks=0 turns unlocking off
  std::vector<std::string> luks_uuids;   // rd.luks.uuid=, and the UUIDs rd.luks.name= names
  struct Name {
    std::string uuid, name;
  };
  std::vector<Name> luks_names;          // rd.luks.name=<UUID>=<name>
  std::vector<LuksKey> luks_keys;        // rd.luks.key=, in order: tried on every device
  std::optional<RootSpec> resume;        // resume=; unset by noresume
  bool noresume = false;
  std::string ignored_resume;            // the resume= that noresume unset, as written
  std::vector<LvmName> lvm_lvs;          // rd.lvm.lv=<vg>/<lv>, each once
  std::vector<std::string> lvm_vgs;      // rd.lvm.vg=<vg>, each once
  std::vector<std::string> warnings;
};

// A later word overrides an earlier one, except the repeatable rd.luks.uuid, rd.luks.name,
// rd.lvm.lv and rd.lvm.vg. LVM names are taken only as LVM allows them (letters, digits and
// "+_.-", not starting with "-"), since they go to lvm as arguments.
// A "luks-" in front of a UUID is dropped; an rd.luks.uuid= or rd.luks.name= whose UUID is then
// not a UUID (is_uuid) is ignored with a warning.
StorageOptions parse_storage_options(std::string_view cmdline);

// The first file system of `mountinfo` (/proc/self/mountinfo) that comes from a block device, as
// "<source> on <mount point>": a device number with a major other than 0, or a source under
// /dev/ (btrfs shows an anonymous number). Nothing when all are the kernel's own (devtmpfs,
// proc, sysfs, tmpfs...).
std::optional<std::string> mounted_from_disks(std::string_view mountinfo);

// One crypttab line: the mapping's name and the device it opens, as parse_device_name reads it
// (the /dev/disk/by-uuid/, by-partuuid/, by-label/ and by-partlabel/ links count as their tags,
// since no udev makes those links here). Any other path (/dev/mapper/<name>, /dev/<vg>/<lv>,
// /dev/vda2, /dev/disk/by-id/...) names the device of that kernel name, the device udev would
// give that name (its links, device_links.h), or the device whose number its node has once it is
// there: `dev`, which the caller fills in. Its key field is crypttab_key_for's (luks_keys.h).
struct CrypttabEntry {
  std::string name;
  RootSpec device;
  CrypttabOptions options;
  std::string line;  // for messages: "line 3 (cryptroot UUID=... none luks)"
  std::string dev;   // "major:minor" of the node at a path `device`, when there
};
std::vector<CrypttabEntry> parse_crypttab(std::string_view text);

// A LUKS device found on the machine.
struct LuksDevice {
  std::string path;   // its node, such as /dev/vdb
  ProbeResult found;  // what libblkid found on it
  std::string dev = "";  // its number, "major:minor"
  std::vector<std::string> links = {};  // the names udev would give it (device_links.h)
};

// Whether the crypttab line names the device: by its tag, its node's path, a name udev would
// give it (`links`), or its number.
bool entry_names_device(const CrypttabEntry& entry, const std::string& path, const ProbeResult& found,
                        const std::string& dev, const std::vector<std::string>& links = {});

// A LUKS device to open, the name of its mapping, and how (the options of its crypttab line).
// One with `refused` set is not to be opened; it says why.
struct LuksTarget {
  std::string path;
  std::string uuid;
  std::string name;
  CrypttabOptions options = {};
  std::string refused = "";
};

// Whether `text` is a UUID as libblkid shows one: 8-4-4-4-12 hexadecimal digits, either case.
bool is_uuid(std::string_view text);

// Which of the `found` devices to open and as what: those rd.luks.uuid= (or rd.luks.name=)
// names when any, else those in the crypttab when it has lines, else all; named by
// rd.luks.name=, else by the crypttab, else "luks-<UUID>". Nothing with rd.luks=0. A device
// whose UUID (read from the disk) is no UUID has no name unless the crypttab gives it one: it
// is refused, its UUID shown escaped.
std::vector<LuksTarget> choose_luks_targets(const StorageOptions& options, const std::vector<CrypttabEntry>& crypttab,
                                            const std::vector<LuksDevice>& found);

// A LUKS mapping that is open, and the LUKS device beneath it.
struct OpenLuks {
  std::string name;   // the mapping's device-mapper name
  std::string path;   // the LUKS device's node, such as /dev/vda5
  ProbeResult found;  // what libblkid found on it
  std::string dev = "";  // the LUKS device's number, "major:minor"
  std::vector<std::string> links = {};  // the names udev would give the LUKS device
};

// The crypttab lines that name none of the LUKS devices `found` (unopened) nor the devices
// beneath the `open` mappings, as their `line` describes them.
std::vector<std::string> crypttab_lines_without_device(const std::vector<CrypttabEntry>& crypttab,
                                                       const std::vector<LuksDevice>& found,
                                                       const std::vector<OpenLuks>& open);

struct MappingRename {
  std::string from, to;
};

// The renames that give each open mapping the name that `crypttab` (the real root's) gives its
// LUKS device, by the first line that names the device, so that the real root's own unlocking
// finds it open under the name it expects. None for a mapping that rd.luks.name= named, nor to a
// name that is not a valid device-mapper name, that another mapping has (`taken`: every
// device-mapper name present) or that an earlier rename takes.
std::vector<MappingRename> plan_crypttab_renames(const StorageOptions& options,
                                                 const std::vector<CrypttabEntry>& crypttab,
                                                 const std::vector<OpenLuks>& open,
                                                 const std::vector<std::string>& taken);

// The volume group and logical volume of an LVM device-mapper name, in which each hyphen
// inside a name is doubled and a single one separates the two ("vg--a-root" is "vg-a", "root").
std::optional<LvmName> split_lvm_dm_name(std::string_view name);

// What the init activates of LVM: each LV of `lvs`, every LV of each group of `vgs`, and with
// `autoactivate` what the image's lvm.conf lets autoactivation take (vgchange -aay).
struct LvmActivation {
  std::vector<LvmName> lvs;
  std::vector<std::string> vgs;
  bool autoactivate = false;
};

// The LV that `spec` names by its path, /dev/<vg>/<lv> or /dev/mapper/<vg>-<lv>; nothing for a
// tag, a path of another kind (/dev/md/<name>, /dev/disk/...), or a /dev/mapper name among
// `other_mappings` (the LUKS mappings' names).
std::optional<LvmName> lvm_name_of(const RootSpec& spec, const std::vector<std::string>& other_mappings = {});

// What the boot needs activated: the LVs that the root and the resume device name by path, and
// those that rd.lvm.lv= and rd.lvm.vg= name. Autoactivation comes in when the command line has
// no rd.lvm.* and the root or the resume device is named otherwise (a UUID=, a LUKS mapping),
// since it may be on any LV.
LvmActivation choose_lvm_activation(const StorageOptions& options, const RootSpec& root,
                                     const std::optional<RootSpec>& resume,
                                     const std::vector<std::string>& other_mappings = {});

// The lvm commands (the arguments after "lvm") that carry `activation` out, without udev and
// before the real root (--sysinit). Named LVs and groups are picked with --select, which makes
// one not found yet no error: it may be on a device still to come.
std::vector<std::vector<std::string>> lvm_activation_commands(const LvmActivation& activation);

}  // namespace tovrel::init
