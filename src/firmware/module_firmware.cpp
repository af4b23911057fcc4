/*
 * Turns a set of firmware names into archive entries and a list of the names it could not find.
 * The kernel's configuration text is reduced to two flags, one per compressed form, and
 * add_firmware uses them to decide which file names to try on the host for a firmware name. A name
 * without a file is a normal result that missing_firmware_note puts into words, while a file that
 * is present but cannot be read ends the run with an error.
 */
#include "firmware/module_firmware.h"

#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

const fs::path kFirmwareDir = "/lib/firmware";
constexpr size_t kNamesShown = 3;

// A name that stays below the firmware directory: no ".." component, nothing empty.
bool is_plain_name(std::string_view name) {
  // Components are compared whole, so "a/../b" is refused at its second one while "a..b" passes.
  const std::string path = normalize_archive_path(name);
  if (path.empty()) return false;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Matches whole lines, so neither "# CONFIG_X is not set" nor a longer option name counts as
// "CONFIG_X=y".
bool config_has(std::string_view config, std::string_view line) {
  while (!config.empty()) {
    const size_t end = std::min(config.find('\n'), config.size());
    if (config.substr(0, end) == line) return true;
    // A last line without '\n' has end equal to the size; removing one character more would be
    // undefined.
    config.remove_prefix(std::min(end + 1, config.size()));
  }
  return false;
}

}  // namespace

FirmwareForms parse_firmware_forms(std::string_view config) {
  if (!config_has(config, "CONFIG_FW_LOADER_COMPRESS=y")) return {.xz = false, .zst = false};
  // A plain substring search, so "# CONFIG_FW_LOADER_COMPRESS_XZ is not set" also shows that the
  // choice exists, and xz is then off.
  const bool has_choices = config.find("CONFIG_FW_LOADER_COMPRESS_XZ") != std::string_view::npos;
  return {.xz = !has_choices || config_has(config, "CONFIG_FW_LOADER_COMPRESS_XZ=y"),
          .zst = config_has(config, "CONFIG_FW_LOADER_COMPRESS_ZSTD=y")};
}

FirmwareForms firmware_forms(const HostRoot& host, const std::string& kernel_version) {
  const auto config = host.read_file("/boot/config-" + kernel_version);
  return config ? parse_firmware_forms(*config) : FirmwareForms{};
}

Result<std::vector<std::string>> add_firmware(const HostRoot& host, const FirmwareForms& forms,
                                              const std::set<std::string>& names, ArchiveBuilder& archive) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    bool found = false;
    if (is_plain_name(name)) {
      const std::string relative = normalize_archive_path(name);
      const std::pair<const char*, bool> candidates[] = {{"", true}, {".zst", forms.zst}, {".xz", forms.xz}};
      for (const auto& [suffix, wanted] : candidates) {
        if (!wanted) continue;
        const fs::path source = kFirmwareDir / (relative + suffix);
        const auto real = host.canonical(source);
        if (!real || !host.is_regular_file(*real)) continue;
        // Data comes from the resolved file, but the entry below keeps the requested name and
        // suffix.
        auto data = host.read_file(*real);
        if (!data) return fail(std::move(data.error()).context("failed to read firmware " + shown(source)));
        archive.add_file("lib/firmware/" + relative + suffix, 0644, std::move(*data));
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(name);
  }
  return missing;
}

std::string missing_firmware_note(const std::vector<std::string>& missing) {
  if (missing.empty()) return "";
  std::string note = "note: " + std::to_string(missing.size()) +
                     (missing.size() == 1 ? " firmware file named by modules is not on this host: "
                                          : " firmware files named by modules are not on this host: ");
  for (size_t i = 0; i < missing.size() && i < kNamesShown; ++i) note += (i ? ", " : "") + lossy_utf8(missing[i]);
  if (missing.size() > kNamesShown) note += ", ...";
  return note + "\n";
}

}  // namespace tovrel
