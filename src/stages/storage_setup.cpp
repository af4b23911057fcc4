/*
 * Adds what the storage layers need at boot: their names, the LVM, mdadm and crypttab
 * configuration, key files, and the programs with their libraries. apply takes the configuration
 * ready-made from the plan and does not call add_lvm_config, which builds the LVM entries from the
 * host's files. storage_programs picks the programs by layer, and those that LUKS tokens need join
 * the same list before one call adds them all. Without a layer, apply adds nothing.
 */
#include "stages/storage_setup.h"

#include <algorithm>
#include <filesystem>

#include "detect/luks_tokens.h"
#include "programs/host_programs.h"
#include "stages/crypttab_keys.h"
#include "stages/lvm_config.h"
#include "formats/text.h"

namespace tovrel {
namespace {

Result<std::string> read_host_file(const HostRoot& host, const std::string& path) {
  auto text = host.read_file(path);
  if (!text) return fail(std::move(text.error()).context("failed to read " + path));
  return text;
}

// The file that takes the place of the uname system ID source: at boot the image's host name
// is not the host's.
constexpr std::string_view kSystemIdFile = "/etc/lvm/tovrel-system-id";

}  // namespace

// Copies the host's LVM files with the changes the image needs, plus whatever the system ID source
// reads, so that lvm finds the same ID at boot. Sources other than the four handled below, an
// unset one included, add no file of their own.
Result<void> add_lvm_config(const HostRoot& host, ArchiveBuilder& archive) {
  constexpr std::string_view kLvmConf = "/etc/lvm/lvm.conf";
  if (!host.is_regular_file(kLvmConf)) {
    archive.add_file("etc/lvm/lvm.conf", 0644, std::string(kImageLvmConf));
    return {};
  }
  auto conf = read_host_file(host, std::string(kLvmConf));
  if (!conf) return fail(std::move(conf.error()));
  // A copy, since the uname case below adds two settings for this host alone.
  std::vector<LvmSetting> settings = image_lvm_settings();
  const std::string source = lvm_config_value(*conf, "global/system_id_source").value_or("none");
  if (source == "machineid" || source == "appmachineid") {
    auto id = read_host_file(host, "/etc/machine-id");
    if (!id) return fail(std::move(id.error()).context("/etc/lvm/lvm.conf's global/system_id_source is \"" + source + "\""));
    archive.add_file("etc/machine-id", 0444, std::move(*id));
  } else if (source == "file") {
    const auto file = lvm_config_value(*conf, "global/system_id_file");
    // A lone "/" is refused as well: without its slash it would leave an empty name for the
    // archive. A path such as /etc/lvm/id goes in as etc/lvm/id.
    if (!file || !file->starts_with('/') || file->size() < 2) {
      return fail("global/system_id_source is \"file\" in /etc/lvm/lvm.conf, but global/system_id_file names no absolute path");
    }
    auto id = read_host_file(host, *file);
    if (!id) return fail(std::move(id.error()).context("/etc/lvm/lvm.conf's global/system_id_source is \"file\""));
    archive.add_file(file->substr(1), 0644, std::move(*id));
  } else if (source == "uname") {
    auto name = read_host_file(host, "/proc/sys/kernel/hostname");
    if (!name) return fail(std::move(name.error()).context("/etc/lvm/lvm.conf's global/system_id_source is \"uname\""));
    // The name is trimmed, as the kernel's file ends in a newline, and written with exactly one.
    archive.add_file(kSystemIdFile.substr(1), 0644, std::string(trim_white_space(*name)) + "\n");
    // The values carry their own quotes, since merge_lvm_config writes them as lvm.conf does. The
    // host's "uname" is taken out by the merge and "file" stands in its place.
    settings.push_back({"global/system_id_source", "\"file\""});
    settings.push_back({"global/system_id_file", "\"" + std::string(kSystemIdFile) + "\""});
  }
  archive.add_file("etc/lvm/lvm.conf", 0644, merge_lvm_config(*conf, settings));
  for (const std::string path : {"/etc/lvm/lvmlocal.conf"}) {
    if (!host.is_regular_file(path)) continue;
    auto text = read_host_file(host, path);
    if (!text) return fail(std::move(text.error()));
    archive.add_file(path.substr(1), 0644, std::move(*text));
  }
  // A group or volume may name a profile, which lvm then needs.
  if (auto profiles = host.list_dir("/etc/lvm/profile")) {
    for (const auto& name : *profiles) {
      const std::string path = "/etc/lvm/profile/" + name;
      // Names that do not end in .profile, are not valid UTF-8 or are not regular files are left
      // out without an error; a profile that passes but cannot be read fails the whole call.
      if (!name.ends_with(".profile") || !is_valid_utf8(name) || !host.is_regular_file(path)) continue;
      auto text = read_host_file(host, path);
      if (!text) return fail(std::move(text.error()));
      archive.add_file(path.substr(1), 0644, std::move(*text));
    }
  }
  return {};
}

const std::string_view kImageLvmConf =
    "# Written by tovrel for its image: no udev runs before the real root.\n"
    "devices {\n"
    "    obtain_device_list_from_udev = 0\n"
    "    external_device_info_source = \"none\"\n"
    "    use_devicesfile = 0\n"
    "}\n"
    "activation {\n"
    "    udev_sync = 0\n"
    "    udev_rules = 0\n"
    "    monitoring = 0\n"
    "}\n"
    "backup {\n"
    "    backup = 0\n"
    "    archive = 0\n"
    "}\n";

// The order of kProgramDirs decides when several directories have the program. The path comes back
// as looked up, with symbolic links not resolved.
std::optional<std::string> find_host_program(const HostRoot& host, std::string_view program) {
  for (const auto dir : kProgramDirs) {
    const std::string path = std::string(dir) + "/" + std::string(program);
    if (host.is_regular_file(path)) return path;
  }
  return std::nullopt;
}

std::string mdmon_path(const HostRoot& host, const std::string& mdadm) {
  // mdadm runs mdmon from the path it was built with (after trying one beside its own file):
  // asked of the program itself, since Debian 12's and 13's hosts both link /sbin into /usr and
  // only the program knows which of the two it runs.
  const auto bytes = host.read_file(mdadm);
  // An mdadm that cannot be read is no error here; the default path is taken.
  if (!bytes) return std::string(kMdmonPath);
  // In the order of kMdmonPaths: a program that names both paths gives /usr/sbin/mdmon.
  for (const auto path : kMdmonPaths) {
    if (holds_c_string(*bytes, path)) return std::string(path);
  }
  return std::string(kMdmonPath);
}

// Goes through the layers in the plan's order and stops at the first one whose program is not
// found. The paths are the host's, before its root is put in front.
Result<std::vector<std::string>> storage_programs(const HostRoot& host, const StoragePlan& plan) {
  std::vector<std::string> paths;
  for (const auto layer : plan.layers) {
    const auto program = layer_program(layer);
    auto path = find_host_program(host, program);
    if (!path) {
      return fail("storage layer " + std::string(storage_layer_text(layer)) + " needs " + std::string(program) +
                  ", which the host has in none of /usr/sbin, /sbin, /usr/bin, /bin");
    }
    paths.push_back(*path);
    for (const auto helper : layer_helper_programs(layer)) {
      // A helper the host lacks is passed over; only the layer's own program is required.
      if (auto found = find_host_program(host, helper)) paths.push_back(std::move(*found));
    }
    if (layer != StorageLayer::Md) continue;
    const std::string mdmon = mdmon_path(host, *path);
    // mdmon goes in whenever the host has it, even without external arrays. Its lack is an error
    // only when the plan lists an array with external metadata.
    if (host.is_regular_file(mdmon)) {
      paths.push_back(mdmon);
    } else if (!plan.external_md_arrays.empty()) {
      return fail("md array " + plan.external_md_arrays.front() +
                  " has external metadata (firmware RAID), which needs mdmon, and the host has no " + mdmon);
    }
  }
  return paths;
}

// Fails at the first part that cannot be added. Entries added before that stay in the archive,
// which the build then abandons.
Result<void> StorageSetupModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  const StoragePlan& plan = context.plan.detection.storage;
  if (plan.layers.empty()) return {};
  const auto has = [&](StorageLayer layer) {
    return std::find(plan.layers.begin(), plan.layers.end(), layer) != plan.layers.end();
  };

  archive.add_file(kStorageLayersPath, 0644, join(plan.layers, " ", storage_layer_text) + "\n");

  // Each of these plan entries has two levels: the outer test asks whether there is one, the inner
  // whether it was made or holds an error. As a plan without layers has returned above, such an
  // error does not fail this stage on a host that needs no storage setup.
  if (const auto& lvm = context.plan.lvm_config) {
    if (!*lvm) return fail(lvm->error());
    add_entries(**lvm, archive);
  }
  if (const auto& mdadm = context.plan.mdadm_conf) {
    if (!*mdadm) return fail(mdadm->error());
    archive.add_file("etc/mdadm/mdadm.conf", 0644, **mdadm);
  }
  if (const auto& crypttab = context.plan.crypttab) {
    if (!*crypttab) return fail(crypttab->error());
    // The notes are printed even when no crypttab line is left and the file is therefore not
    // written.
    for (const auto& note : (*crypttab)->notes) context.diagnostics << note << "\n";
    context.diagnostics << std::flush;
    if (!(*crypttab)->text.empty()) archive.add_file(kCrypttabPath, 0644, (*crypttab)->text);
  }
  // Key files are looked at only with a LUKS layer, so a key that cannot be added does not stop a
  // build without one.
  if (has(StorageLayer::Luks)) {
    if (auto keys = add_crypttab_key_files(config.host, context.plan.key_crypttab, archive); !keys) {
      return fail(std::move(keys.error()));
    }
  }

  auto programs = storage_programs(config.host, plan);
  if (!programs) return fail(std::move(programs.error()));
  if (!plan.tokens.empty()) {
    archive.add_file(kLuksTokensPath, 0644, luks_tokens_text(plan.tokens) + "\n");
    for (const auto token : plan.tokens) {
      auto files = token_host_files(config.host, token, context.plan.ld_so_conf_dirs);
      if (!files) return fail(std::move(files.error()));
      // Joined to the layers' programs so that the single call below adds them the same way.
      programs->insert(programs->end(), files->begin(), files->end());
    }
  }
  // Each at its host path, which is in one of the directories the init looks in.
  return add_host_programs(std::vector<std::filesystem::path>(programs->begin(), programs->end()), config.host,
                           context.plan.ld_so_conf_dirs, archive);
}

}  // namespace tovrel
