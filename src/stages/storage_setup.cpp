#include "stages/storage_setup.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "detect/host_crypttab.h"
#include "detect/luks_tokens.h"
#include "programs/host_programs.h"
#include "stages/crypttab_keys.h"
#include "support/text.h"

namespace tovrel {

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

std::optional<std::string> find_host_program(const HostRoot& host, std::string_view program) {
  for (const auto dir : kProgramDirs) {
    const std::string path = std::string(dir) + "/" + std::string(program);
    if (host.is_regular_file(path)) return path;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> storage_programs(const HostRoot& host, const StoragePlan& plan) {
  std::vector<std::string> paths;
  for (const auto layer : plan.layers) {
    const auto program = layer_program(layer);
    auto path = find_host_program(host, program);
    if (!path) {
      return fail("storage layer " + std::string(storage_layer_text(layer)) + " needs " + std::string(program) +
                  ", which the host has in none of /usr/sbin, /sbin, /usr/bin, /bin");
    }
    paths.push_back(std::move(*path));
  }
  return paths;
}

Result<void> StorageSetupModule::apply(const BuildConfig& config, ArchiveBuilder& archive) const {
  const StoragePlan plan = plan_storage(config, nullptr);
  if (plan.layers.empty()) return {};
  const auto has = [&](StorageLayer layer) {
    return std::find(plan.layers.begin(), plan.layers.end(), layer) != plan.layers.end();
  };

  std::string names;
  for (const auto layer : plan.layers) names += (names.empty() ? "" : " ") + std::string(storage_layer_text(layer));
  archive.add_file("etc/initramfs/storage", 0644, names + "\n");

  if (has(StorageLayer::Lvm)) archive.add_file("etc/lvm/lvm.conf", 0644, std::string(kImageLvmConf));
  if (has(StorageLayer::Md) && config.host.is_regular_file("/etc/mdadm/mdadm.conf")) {
    auto text = config.host.read_file("/etc/mdadm/mdadm.conf");
    if (!text) return fail(std::move(text.error()).context("failed to read /etc/mdadm/mdadm.conf"));
    archive.add_file("etc/mdadm/mdadm.conf", 0644, std::move(*text));
  }
  if (has(StorageLayer::Luks) && !plan.luks_names.empty() && config.host.is_regular_file("/etc/crypttab")) {
    auto text = config.host.read_file("/etc/crypttab");
    if (!text) return fail(std::move(text.error()).context("failed to read /etc/crypttab"));
    auto crypttab = image_crypttab(config.host, lossy_utf8(*text), plan.luks_names, plan.luks_uuids);
    if (!crypttab) return fail(std::move(crypttab.error()));
    for (const auto& note : crypttab->notes) std::cerr << note << "\n";
    std::cerr << std::flush;
    if (!crypttab->text.empty()) archive.add_file("etc/crypttab", 0644, std::move(crypttab->text));
  }
  if (has(StorageLayer::Luks)) {
    if (auto keys = add_crypttab_key_files(config.host, archive); !keys) return fail(std::move(keys.error()));
  }

  auto programs = storage_programs(config.host, plan);
  if (!programs) return fail(std::move(programs.error()));
  if (!plan.tokens.empty()) {
    archive.add_file("etc/initramfs/luks-tokens", 0644, luks_tokens_text(plan.tokens) + "\n");
    for (const auto token : plan.tokens) {
      auto files = token_host_files(config.host, token);
      if (!files) return fail(std::move(files.error()));
      programs->insert(programs->end(), files->begin(), files->end());
    }
  }
  // Each at its host path, which is in one of the directories the init looks in.
  return add_host_programs(std::vector<std::filesystem::path>(programs->begin(), programs->end()), config.host,
                           archive);
}

}  // namespace tovrel
