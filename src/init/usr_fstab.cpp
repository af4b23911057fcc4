#include "init/usr_fstab.h"

#include <sys/mount.h>

#include <algorithm>

#include "formats/text.h"
#include "init/storage_options.h"

namespace tovrel::init {
namespace {

// The fstab's fields write space, tab, newline and backslash as "\ooo" (three octal digits).
std::string unescape_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // At most "\377": a first digit above 3 would not fit in a byte.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && octal(i + 1) && octal(i + 2) &&
        octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct FlagOption {
  std::string_view name;
  unsigned long set, clear;
};
// The options that are mount(2) flags, and those that undo them.
constexpr FlagOption kFlagOptions[] = {
    {"nosuid", MS_NOSUID, 0},           {"suid", 0, MS_NOSUID},
    {"nodev", MS_NODEV, 0},             {"dev", 0, MS_NODEV},
    {"noexec", MS_NOEXEC, 0},           {"exec", 0, MS_NOEXEC},
    {"noatime", MS_NOATIME, 0},         {"atime", 0, MS_NOATIME | MS_NODIRATIME},
    {"nodiratime", MS_NODIRATIME, 0},   {"diratime", 0, MS_NODIRATIME},
    {"relatime", MS_RELATIME, 0},       {"norelatime", 0, MS_RELATIME},
    {"strictatime", MS_STRICTATIME, 0}, {"nostrictatime", 0, MS_STRICTATIME},
    {"lazytime", MS_LAZYTIME, 0},       {"nolazytime", 0, MS_LAZYTIME},
    {"sync", MS_SYNCHRONOUS, 0},        {"async", 0, MS_SYNCHRONOUS},
    {"dirsync", MS_DIRSYNC, 0},         {"silent", MS_SILENT, 0},
    {"loud", 0, MS_SILENT},
};

// Options for mount(8), for systemd or for the real root's own mounting: nothing for the kernel.
// ro and rw are the root's to say.
constexpr std::string_view kDroppedOptions[] = {
    "defaults", "auto", "noauto", "user", "nouser", "users", "owner", "group", "nofail", "_netdev", "ro", "rw",
};
constexpr std::string_view kDroppedPrefixes[] = {"x-", "comment=", "X-"};

bool is_dropped(std::string_view option) {
  return std::find(std::begin(kDroppedOptions), std::end(kDroppedOptions), option) != std::end(kDroppedOptions) ||
         std::any_of(std::begin(kDroppedPrefixes), std::end(kDroppedPrefixes),
                     [&](std::string_view prefix) { return option.starts_with(prefix); });
}

void apply_options(std::string_view text, UsrMount& mount) {
  for (const auto option : split_at(text, ",")) {
    if (option == "bind" || option == "rbind") {
      mount.refused = "a bind mount of /usr is left to the real root";
      continue;
    }
    const auto* flag = std::find_if(std::begin(kFlagOptions), std::end(kFlagOptions),
                                    [&](const FlagOption& f) { return f.name == option; });
    if (flag != std::end(kFlagOptions)) {
      mount.flags = (mount.flags & ~flag->clear) | flag->set;
    } else if (!is_dropped(option)) {
      mount.data += mount.data.empty() ? "" : ",";
      mount.data += option;
    }
  }
}

std::string trimmed_mount_point(std::string point) {
  while (point.size() > 1 && point.ends_with('/')) point.pop_back();
  return point;
}

}  // namespace

std::optional<RootSpec> parse_device_field(std::string_view field) {
  // The crypttab's reading of a device field, which knows the /dev/disk/by-* links.
  auto entries = parse_crypttab("device " + std::string(field));
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front().device);
}

std::optional<UsrMount> find_usr_mount(std::string_view fstab) {
  for (const auto& [number, line] : numbered_lines(fstab)) {
    const auto fields = split_at(line, " \t");
    if (fields.size() < 2 || fields[0].starts_with('#')) continue;
    if (trimmed_mount_point(unescape_field(fields[1])) != "/usr") continue;
    UsrMount mount;
    mount.line = "line " + std::to_string(number) + " (" + join(fields, " ") + ")";
    // Read escaped, a field with no blanks as a crypttab's is, then undone.
    auto spec = parse_device_field(fields[0]);
    if (!spec) continue;
    mount.device = std::move(*spec);
    mount.device.value = unescape_field(mount.device.value);
    mount.device.text = unescape_field(fields[0]);
    if (fields.size() > 2 && fields[2] != "auto") mount.fs_type = unescape_field(fields[2]);
    if (fields.size() > 3) apply_options(unescape_field(fields[3]), mount);
    if (mount.refused.empty() && (mount.fs_type == "none" || mount.fs_type == "swap")) {
      mount.refused = "its type is " + mount.fs_type + ", no file system on a device";
    }
    return mount;
  }
  return std::nullopt;
}

}  // namespace tovrel::init
