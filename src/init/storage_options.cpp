/*
 * Turns the kernel command line, the crypttab and a list of probed devices into decisions: which
 * LUKS devices to unlock and under what names, which mappings to rename, and which LVM volumes to
 * activate by which commands. Nothing here opens a device or runs a program; callers pass in text
 * and probe results and act on what comes back. The parsed options feed the choosing functions,
 * and the LVM choice in turn feeds the command builder. Crypttab entries leave the parser without
 * a device number, which the caller fills in before matching, since a path may get its node later.
 */
#include "init/storage_options.h"

#include <strings.h>

#include <algorithm>

#include "formats/text.h"

namespace tovrel::init {
namespace {

std::string strip_luks_prefix(std::string_view uuid) {
  if (uuid.starts_with("luks-")) uuid.remove_prefix(5);
  return std::string(uuid);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The sizes are compared first because the views need not end in a NUL and strncasecmp is given
// one length for both.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Hex digits may come in either case, so a UUID repeated in another case is dropped and the first
// spelling stays.
void add_uuid(std::vector<std::string>& uuids, const std::string& uuid) {
  for (const auto& known : uuids) {
    if (same_ignoring_case(known, uuid)) return;
  }
  uuids.push_back(uuid);
}

void add_luks_key(StorageOptions& options, const std::string& value) {
  if (auto key = parse_luks_key(value)) {
    options.luks_keys.push_back(std::move(*key));
  } else {
    options.warnings.push_back("ignoring rd.luks.key=" + value + ": not <absolute key file path>[:<key device>]");
  }
}

// A VG or LV name as LVM allows it; "." and ".." never are.
bool is_lvm_name(std::string_view name) {
  if (name.empty() || name.size() > 127 || name.starts_with('-') || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_' ||
           c == '.' || c == '-';
  });
}

// Keeps the order of first appearance, which the LVM selections built later follow.
template <typename T>
void add_once(std::vector<T>& list, T item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The directories of /dev whose two-part paths are no LVs.
constexpr std::string_view kNotVolumeGroups[] = {"block", "cciss", "disk", "ida", "mapper", "md", "rd"};

}  // namespace

// Checks the 8-4-4-4-12 shape in either case: 36 characters with hyphens at indexes 8, 13, 18 and
// 23 and hex digits elsewhere. A "luks-" prefix must be stripped beforehand.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Parameters are taken in order: a later valid rd.luks= or a later resume= replaces the earlier
// one, while UUIDs, names, keys and LVM names accumulate. A malformed rd.* value adds a warning
// and leaves the options as they were, so a typing error does not stop the boot here.
StorageOptions parse_storage_options(std::string_view cmdline) {
  StorageOptions options;
  for (const auto& [name, value] : split_kernel_cmdline(cmdline)) {
    if (name == "rd.luks" && value) {
      if (*value == "0" || *value == "no") {
        options.luks = false;
      } else if (*value == "1" || *value == "yes") {
        options.luks = true;
      } else {
        options.warnings.push_back("ignoring rd.luks=" + *value + ": not 0 or 1");
      }
    } else if (name == "rd.luks.uuid" && value && !value->empty()) {
      const std::string uuid = strip_luks_prefix(*value);
      if (!is_uuid(uuid)) {
        options.warnings.push_back("ignoring rd.luks.uuid=" + escaped(*value) + ": not a UUID");
        continue;
      }
      add_uuid(options.luks_uuids, uuid);
    } else if (name == "rd.luks.name" && value) {
      const size_t eq = value->find('=');
      // Without a '=', `eq` is npos and substr takes the whole value; the check below then rejects
      // it, before `eq + 1` is used as an offset.
      const std::string uuid = strip_luks_prefix(std::string_view(*value).substr(0, eq));
      if (eq == std::string::npos || !is_uuid(uuid) || eq + 1 == value->size()) {
        options.warnings.push_back("ignoring rd.luks.name=" + escaped(*value) + ": not <UUID>=<name>");
        continue;
      }
      // Naming a device also asks for it to be unlocked. It also makes the UUID list non-empty,
      // and choose_luks_targets then no longer lets the crypttab decide what to unlock.
      add_uuid(options.luks_uuids, uuid);
      options.luks_names.push_back({uuid, value->substr(eq + 1)});
    } else if (name == "rd.luks.key" && value) {
      add_luks_key(options, *value);
    } else if (name == "rd.lvm.lv" && value) {
      const size_t slash = value->find('/');
      const std::string_view vg = std::string_view(*value).substr(0, slash);
      // A value without a slash gives an empty LV, which is_lvm_name refuses. A second slash, as
      // in "vg/a/b", ends up in the LV "a/b" and is refused too.
      const std::string_view lv = slash == std::string::npos ? "" : std::string_view(*value).substr(slash + 1);
      if (!is_lvm_name(vg) || !is_lvm_name(lv)) {
        options.warnings.push_back("ignoring rd.lvm.lv=" + *value + ": not <vg>/<lv>");
        continue;
      }
      add_once(options.lvm_lvs, LvmName{std::string(vg), std::string(lv)});
    } else if (name == "rd.lvm.vg" && value) {
      if (!is_lvm_name(*value)) {
        options.warnings.push_back("ignoring rd.lvm.vg=" + *value + ": not a volume group name");
        continue;
      }
      add_once(options.lvm_vgs, *value);
    } else if (name == "resume" && value) {
      options.resume = parse_root_spec(*value);
    } else if (name == "noresume" && !value) {
      options.noresume = true;
    }
  }
  // Done after the loop so that noresume wins wherever it stands on the line. The dropped device's
  // text is kept in `ignored_resume`.
  if (options.noresume && options.resume) {
    options.ignored_resume = options.resume->text;
    options.resume.reset();
  }
  return options;
}

// Returns the first mount that rests on a block device, as "<source> on <mount point>", or nothing
// when there is none. Lines too short to hold the needed fields are skipped.
std::optional<std::string> mounted_from_disks(std::string_view mountinfo) {
  for (const auto line : split_at(mountinfo, "\n")) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const auto fields = split_at(line, " ");
    if (fields.size() < 7) continue;
    // The optional fields vary in number, so the lone "-" is searched for from index 6, where they
    // begin. In "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" it is at 6 itself, and the source is at
    // 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    const std::string_view source = fields[dash + 2];
    // Major 0 marks filesystems without a block device number of their own, such as tmpfs. Btrfs
    // also reports major 0, so a source under /dev/ counts as a disk as well.
    if (!fields[2].starts_with("0:") || source.starts_with("/dev/")) {
      return std::string(source) + " on " + std::string(fields[4]);
    }
  }
  return std::nullopt;
}

// Lines whose device cannot be parsed are left out, so an empty result can also come from a file
// that has lines. The last member, the device number, starts empty.
std::vector<CrypttabEntry> parse_crypttab(std::string_view text) {
  std::vector<CrypttabEntry> entries;
  for (const auto& line : split_crypttab(text)) {
    auto spec = parse_device_name(line.device);
    if (!spec) continue;
    entries.push_back(
        {line.name, std::move(*spec), parse_crypttab_options(line.options), describe_crypttab_line(line), ""});
  }
  return entries;
}

// Tries the spec against the path and probe result first, then, for paths alone, the device's
// links and its number. The number catches a path that reaches the same device through a node not
// among the links.
bool entry_names_device(const CrypttabEntry& entry, const std::string& path, const ProbeResult& found,
                        const std::string& dev, const std::vector<std::string>& links) {
  if (names_device(entry.device, path, found)) return true;
  if (entry.device.kind != RootSpec::Kind::Path) return false;
  if (std::find(links.begin(), links.end(), entry.device.value) != links.end()) return true;
  // An empty number means that the node is not there yet; without this check it would match a
  // device whose own number could not be read.
  return !entry.dev.empty() && entry.dev == dev;
}

// Already open devices are searched too, since an unlocked one is no longer among the unopened and
// would otherwise be reported as missing.
std::vector<std::string> crypttab_lines_without_device(const std::vector<CrypttabEntry>& crypttab,
                                                       const std::vector<LuksDevice>& found,
                                                       const std::vector<OpenLuks>& open) {
  std::vector<std::string> lines;
  for (const auto& entry : crypttab) {
    const bool named =
        std::any_of(found.begin(), found.end(),
                    [&](const LuksDevice& d) { return entry_names_device(entry, d.path, d.found, d.dev, d.links); }) ||
        std::any_of(open.begin(), open.end(),
                    [&](const OpenLuks& m) { return entry_names_device(entry, m.path, m.found, m.dev, m.links); });
    if (!named) lines.push_back(entry.line);
  }
  return lines;
}

// UUIDs from the command line decide alone when there are any. Otherwise the crypttab's lines
// decide, and with no entries every device found is wanted. A matching line still supplies the
// name and options of a device chosen by UUID.
std::vector<LuksTarget> choose_luks_targets(const StorageOptions& options, const std::vector<CrypttabEntry>& crypttab,
                                            const std::vector<LuksDevice>& found) {
  std::vector<LuksTarget> targets;
  if (!options.luks) return targets;
  for (const auto& device : found) {
    const CrypttabEntry* entry = nullptr;
    // The first matching line wins when several name the same device.
    for (const auto& line : crypttab) {
      if (entry_names_device(line, device.path, device.found, device.dev, device.links)) {
        entry = &line;
        break;
      }
    }
    bool wanted = false;
    if (!options.luks_uuids.empty()) {
      wanted = std::any_of(options.luks_uuids.begin(), options.luks_uuids.end(),
                           [&](const std::string& uuid) { return same_ignoring_case(uuid, device.found.uuid); });
    } else {
      wanted = crypttab.empty() || entry != nullptr;
    }
    if (!wanted) continue;
    std::string name = entry ? entry->name : "luks-" + device.found.uuid;
    // The command line's name overrides the crypttab's, and the last one wins if a UUID is named
    // twice, as the loop does not stop at a match.
    for (const auto& given : options.luks_names) {
      if (same_ignoring_case(given.uuid, device.found.uuid)) name = given.name;
    }
    std::string refused;
    // A refused device is still returned, with its reason, so that the caller can report it rather
    // than pass over it silently.
    if (!entry && !is_uuid(device.found.uuid)) {
      // Anyone can write a disk's UUID: as a mapping's name and in the prompt it could carry
      // terminal commands.
      name.clear();
      refused = "its LUKS UUID '" + escaped(device.found.uuid) +
                "' is not a UUID, so it has no name to open it as (a crypttab line naming the device gives it one)";
    }
    targets.push_back({device.path, device.found.uuid, std::move(name), entry ? entry->options : CrypttabOptions{},
                       std::move(refused)});
  }
  return targets;
}

// Names given by rd.luks.name= are left alone, as are mappings that no line matches or that
// already have the right name.
std::vector<MappingRename> plan_crypttab_renames(const StorageOptions& options,
                                                 const std::vector<CrypttabEntry>& crypttab,
                                                 const std::vector<OpenLuks>& open,
                                                 const std::vector<std::string>& taken) {
  // Device mapper's limit on a name, with its NUL.
  constexpr size_t kNameLength = 128;
  std::vector<MappingRename> renames;
  // Holds the names in use and those already planned, so two mappings never get the same target.
  // Old names are not released: if "a" should become "b" and "b" become "a", neither is renamed.
  std::vector<std::string> names = taken;
  for (const auto& mapping : open) {
    const bool named_by_user =
        std::any_of(options.luks_names.begin(), options.luks_names.end(),
                    [&](const StorageOptions::Name& given) { return same_ignoring_case(given.uuid, mapping.found.uuid); });
    if (named_by_user) continue;
    const auto entry = std::find_if(crypttab.begin(), crypttab.end(), [&](const CrypttabEntry& line) {
      return entry_names_device(line, mapping.path, mapping.found, mapping.dev, mapping.links);
    });
    if (entry == crypttab.end() || entry->name == mapping.name) continue;
    const std::string& to = entry->name;
    // Length 127 is the longest accepted. A slash or a dot name could not be a plain entry in
    // /dev/mapper.
    if (to.empty() || to.size() >= kNameLength || to == "." || to == ".." || to.find('/') != std::string::npos) continue;
    if (std::find(names.begin(), names.end(), to) != names.end()) continue;
    names.push_back(to);
    renames.push_back({mapping.name, to});
  }
  return renames;
}

// Undoes device mapper's joining of VG and LV, where a single hyphen separates and a doubled one
// stands for a hyphen in the name. "my--vg-root" gives VG "my-vg" and LV "root"; "a---b" gives
// "a-" and "b", since pairs are taken from the left.
std::optional<LvmName> split_lvm_dm_name(std::string_view name) {
  LvmName out;
  std::string* part = &out.vg;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '-') {
      *part += name[i];
    } else if (i + 1 < name.size() && name[i + 1] == '-') {
      *part += '-';
      ++i;
    } else if (part == &out.vg) {
      part = &out.lv;
    } else {
      return std::nullopt;  // a third part: a hidden or internal volume such as "vg-lv-real"
    }
  }
  if (out.vg.empty() || out.lv.empty()) return std::nullopt;
  return out;
}

// Reads both forms of an LV's path, /dev/mapper/<vg>-<lv> and /dev/<vg>/<lv>. Specs of another
// kind, such as a UUID, give nothing, as they do not tell which LV holds the filesystem.
std::optional<LvmName> lvm_name_of(const RootSpec& spec, const std::vector<std::string>& other_mappings) {
  if (spec.kind != RootSpec::Kind::Path || !spec.value.starts_with("/dev/")) return std::nullopt;
  const std::string_view rest = std::string_view(spec.value).substr(5);
  if (rest.starts_with("mapper/")) {
    // A LUKS mapping called "luks-root" would otherwise be read as LV "root" of VG "luks".
    if (std::find(other_mappings.begin(), other_mappings.end(), rest.substr(7)) != other_mappings.end()) {
      return std::nullopt;
    }
    auto name = split_lvm_dm_name(rest.substr(7));
    if (!name || !is_lvm_name(name->vg) || !is_lvm_name(name->lv)) return std::nullopt;
    return name;
  }
  const size_t slash = rest.find('/');
  // A plain node such as /dev/sda2 has no second part and so is no LV.
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view vg = rest.substr(0, slash), lv = rest.substr(slash + 1);
  if (!is_lvm_name(vg) || !is_lvm_name(lv)) return std::nullopt;
  if (std::find(std::begin(kNotVolumeGroups), std::end(kNotVolumeGroups), vg) != std::end(kNotVolumeGroups)) {
    return std::nullopt;
  }
  return LvmName{std::string(vg), std::string(lv)};
}

// Activates the LVs that root and resume name, plus those of the command line. Autoactivation is
// the fallback when one of the two specs names no LV and no rd.lvm option narrows the choice:
// root=UUID=... alone sets it, and adding rd.lvm.vg=vg0 clears it.
LvmActivation choose_lvm_activation(const StorageOptions& options, const RootSpec& root,
                                    const std::optional<RootSpec>& resume,
                                    const std::vector<std::string>& other_mappings) {
  LvmActivation activation;
  bool unnamed = false;
  for (const RootSpec* spec : {&root, resume ? &*resume : nullptr}) {
    // An absent resume device is skipped rather than counted as unnamed, so it does not cause
    // autoactivation.
    if (!spec) continue;
    if (auto name = lvm_name_of(*spec, other_mappings)) {
      add_once(activation.lvs, std::move(*name));
    } else {
      unnamed = true;
    }
  }
  for (const auto& lv : options.lvm_lvs) add_once(activation.lvs, lv);
  activation.vgs = options.lvm_vgs;
  activation.autoactivate = unnamed && options.lvm_lvs.empty() && options.lvm_vgs.empty();
  return activation;
}

// Makes at most one command per kind of choice, and none when nothing is chosen. Two LVs share one
// selection: lv_full_name="vg/root" || lv_full_name="vg/swap". The quotes belong to LVM's
// selection syntax, and the whole selection is a single argument.
std::vector<std::vector<std::string>> lvm_activation_commands(const LvmActivation& activation) {
  // The names hold none of the selection's quotes or operators: parse_storage_options and
  // lvm_name_of take only LVM's own characters.
  const auto select = [](const std::string& field, const std::vector<std::string>& values) {
    return join(values, " || ", [&](const std::string& value) { return field + "=\"" + value + "\""; });
  };
  std::vector<std::vector<std::string>> commands;
  if (!activation.lvs.empty()) {
    std::vector<std::string> names;
    for (const auto& lv : activation.lvs) names.push_back(lv.vg + "/" + lv.lv);
    commands.push_back({"lvchange", "--activate", "y", "--sysinit", "--select", select("lv_full_name", names)});
  }
  if (!activation.vgs.empty()) {
    commands.push_back({"vgchange", "--activate", "y", "--sysinit", "--select", select("vg_name", activation.vgs)});
  }
  // "ay" leaves the choice to LVM's own autoactivation settings, unlike the plain "y" used for
  // volumes asked for by name.
  if (activation.autoactivate) commands.push_back({"vgchange", "--activate", "ay", "--sysinit"});
  return commands;
}

}  // namespace tovrel::init
