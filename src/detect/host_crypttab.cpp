/*
 * Turns the host's crypttab into the one the image carries, tying each line to a LUKS UUID where
 * it can. A line's device field goes through host_luks_uuid: a UUID is taken from the field's own
 * text, while other kinds are followed to a sysfs block directory, whose holders show the LUKS
 * mapping opened on it. image_crypttab weighs that UUID and the mapping's name against the
 * caller's two parallel lists, then drops, copies or rewrites the line. UUIDs are compared without
 * hyphens and in lower case, and get hyphens only when written out.
 */
#include "detect/host_crypttab.h"

#include <algorithm>
#include <cctype>

#include "formats/crypttab.h"
#include "formats/device_name.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCrypttab = "/etc/crypttab";

// A UUID as dm/uuid writes it: no hyphens, lower case.
std::string bare_uuid(std::string_view uuid) {
  std::string out;
  for (const char c : lower_ascii(uuid)) {
    if (c != '-') out += c;
  }
  return out;
}

// A name as udev writes it in a /dev/disk/by-* link: bytes other than letters, digits, UTF-8 and
// "#+-.:=@_" as \xNN.
std::string udev_encoded(std::string_view name) {
  static constexpr std::string_view kPlain = "#+-.:=@_";
  std::string out;
  for (const char c : name) {
    // std::isalnum is undefined for negative values, which bytes of 0x80 and up are where char is
    // signed.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || byte >= 0x80 || kPlain.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The sysfs directory (a host path) of the block device at the host path `node`: by the node's
// number, else by the name its links lead to.
std::optional<fs::path> sysfs_block_dir(const HostRoot& host, const fs::path& node) {
  if (const auto number = host.block_device_number(node)) {
    // /sys/dev/block is keyed by major:minor, so this works whatever the node is called.
    if (auto dir = host.canonical(fs::path("/sys/dev/block") / *number)) return dir;
  }
  const auto target = host.canonical(node);
  if (!target) return std::nullopt;
  const auto name = final_component(*target);
  // Without the /dev/ check, links that end elsewhere could match an unrelated block device by
  // their last component alone.
  if (!name || !is_valid_utf8(*name) || !target->string().starts_with("/dev/")) return std::nullopt;
  return host.canonical(fs::path("/sys/class/block") / *name);
}

// The sysfs directory of the partition whose name in the partition table is `label`, when one
// partition alone has it.
std::optional<fs::path> partition_named(const HostRoot& host, std::string_view label) {
  std::optional<fs::path> found;
  auto names = host.list_dir("/sys/class/block");
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    const fs::path dir = fs::path("/sys/class/block") / name;
    const auto uevent = host.read_text(dir / "uevent");
    if (!uevent) continue;
    for (const auto line : split_at(*uevent, "\n")) {
      if (line != "PARTNAME=" + std::string(label)) continue;
      if (found) return std::nullopt;
      found = host.canonical(dir);
    }
  }
  return found;
}

// The LUKS UUID of the open LUKS mapping that holds the block device of `dir`.
std::optional<std::string> holding_luks_uuid(const HostRoot& host, const fs::path& dir) {
  auto holders = host.list_dir(dir / "holders");
  if (!holders) return std::nullopt;
  // Sorting makes the choice the same on each run should several holders qualify.
  std::sort(holders->begin(), holders->end());
  for (const auto& holder : *holders) {
    const auto uuid = host.read_text(fs::path("/sys/class/block") / holder / "dm/uuid");
    if (!uuid || !uuid->starts_with("CRYPT-LUKS")) continue;
    // "CRYPT-LUKS2-<UUID without hyphens>-<name>"
    const auto parts = split_at(*uuid, "-");
    // Splitting CRYPT-LUKS2-ae2490a986be4745bac64b86bb685622-my-root puts the UUID at index 2, and
    // hyphens in the mapping's name only add parts after it.
    if (parts.size() >= 3) return lower_ascii(parts[2]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hyphenated_uuid(std::string_view uuid) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (uuid.size() != 32 || !std::all_of(uuid.begin(), uuid.end(), hex)) return std::nullopt;
  const std::string u = lower_ascii(uuid);
  // The groups are 8, 4, 4, 4 and 12 digits, the last being what remains from offset 20.
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" + u.substr(20);
}

std::optional<std::string> host_luks_uuid(const HostRoot& host, std::string_view device) {
  using Kind = init::DeviceName::Kind;
  const auto name = init::parse_device_name(device);
  if (!name) return std::nullopt;
  // The host is not asked here, so the device need not be present, and the value's form is not
  // checked.
  if (name->kind == Kind::Uuid) return bare_uuid(name->value);
  std::optional<fs::path> dir;
  if (name->kind == Kind::Path) {
    if (!name->value.starts_with("/dev/")) return std::nullopt;
    dir = sysfs_block_dir(host, name->value);
  } else {
    // The host's udev made the tag's link.
    std::string value = name->kind == Kind::PartUuid ? lower_ascii(name->value) : name->value;
    if (value.empty()) return std::nullopt;
    const std::string_view links = name->kind == Kind::PartUuid ? "/dev/disk/by-partuuid/"
                                   : name->kind == Kind::Label  ? "/dev/disk/by-label/"
                                                                : "/dev/disk/by-partlabel/";
    // A partition label "EFI System", for one, is looked up as
    // /dev/disk/by-partlabel/EFI\x20System.
    dir = sysfs_block_dir(host, std::string(links) + udev_encoded(value));
    // sysfs holds the partition name unescaped, so this search takes the value as it is, not in
    // udev's form.
    if (!dir && name->kind == Kind::PartLabel) dir = partition_named(host, value);
  }
  if (!dir) return std::nullopt;
  return holding_luks_uuid(host, *dir);
}

Result<ImageCrypttab> image_crypttab(const HostRoot& host, std::string_view text, const std::vector<std::string>& names,
                                     const std::vector<std::string>& uuids) {
  ImageCrypttab image;
  for (const auto& line : init::split_crypttab(text)) {
    const std::string where = std::string(kCrypttab) + " " + init::describe_crypttab_line(line);
    const auto device_uuid = line.device.empty() ? std::nullopt : host_luks_uuid(host, line.device);
    const auto by_name = std::find(names.begin(), names.end(), line.name);
    const bool by_device =
        device_uuid && !device_uuid->empty() && std::find(uuids.begin(), uuids.end(), *device_uuid) != uuids.end();
    if (by_name == names.end() && !by_device) {
      // Unneeded lines leave before their options are checked, so an unsupported option on one
      // cannot fail the build.
      image.notes.push_back("note: " + where +
                            " left out of the image: its device is not beneath the root, /usr or the resume device");
      continue;
    }
    const auto options = init::parse_crypttab_options(line.options);
    if (!options.unsupported.empty()) {
      return fail(where + ": " + join(options.unsupported, "; "));
    }
    for (const auto& option : options.unknown) {
      image.notes.push_back("note: " + where + ": the image ignores the option " + option);
    }
    // The device as the image finds it at boot without udev's links: by its LUKS UUID.
    std::optional<std::string> uuid = device_uuid;
    // The line matched by name alone: the UUID listed for that mapping replaces whatever the
    // device field gave. With names {a, b} and uuids {u1, ""}, line a gets u1 and line b keeps its
    // device's own UUID, if one was found.
    if (!by_device && by_name != names.end()) {
      const size_t index = static_cast<size_t>(by_name - names.begin());
      if (index < uuids.size() && !uuids[index].empty()) uuid = uuids[index];
    }
    const bool is_uuid = line.device.starts_with("UUID=") && uuid && bare_uuid(line.device.substr(5)) == *uuid;
    const auto written = uuid ? hyphenated_uuid(*uuid) : std::nullopt;
    // Without 32 hexadecimal digits no UUID= field can be written, so the line is kept with its
    // own device field.
    if (is_uuid || !written) {
      image.text += line.text + "\n";
      continue;
    }
    std::vector<std::string> fields = {line.name, "UUID=" + *written};
    if (!line.key.empty()) fields.push_back(line.key);
    if (!line.options.empty()) fields.push_back(line.options);
    image.text += join(fields, " ") + "\n";
  }
  return image;
}

}  // namespace tovrel
