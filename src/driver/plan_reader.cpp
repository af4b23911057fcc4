/*
 * Gathers what the stages need from the host into one HostPlan. Detection runs first, because the
 * storage layers it settles on decide which of the LVM, mdadm and LUKS parts are read at all; the
 * parts after them do not depend on the layers. A failed read is stored as the error of its own
 * field, so the reading goes on.
 */
#include "driver/plan_reader.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "formats/text.h"
#include "programs/library_search.h"
#include "stages/backend_tools.h"
#include "stages/console_keymap.h"
#include "stages/storage_setup.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCrypttab = "/etc/crypttab";
constexpr std::string_view kMdadmConf = "/etc/mdadm/mdadm.conf";

// Whether one of the configuration's `files` is /etc/crypttab or a directory above it, which
// add_host_files copies whole.
bool files_bring_crypttab(const std::vector<std::string>& files) {
  const fs::path crypttab(kCrypttab);
  for (const auto& file : files) {
    fs::path path = fs::path(file).lexically_normal();
    if (path.filename().empty()) path = path.parent_path();  // "/etc/" is "/etc"
    if (!path.is_absolute()) continue;
    // Whole components are compared, so "/etc" and "/" match while "/etc/crypt" does not: the path
    // must run out before the first difference.
    const auto [end, _] = std::mismatch(path.begin(), path.end(), crypttab.begin(), crypttab.end());
    if (end == path.end()) return true;
  }
  return false;
}

}  // namespace

HostPlan read_host_plan(const BuildConfig& config) {
  HostPlan plan;
  plan.detection = detect_host(config);
  const StoragePlan& storage = plan.detection.storage;
  const auto has = [&](StorageLayer layer) {
    return std::find(storage.layers.begin(), storage.layers.end(), layer) != storage.layers.end();
  };
  if (has(StorageLayer::Lvm)) {
    // Filled apart from the plan, so a failure partway leaves only the error there and not half of
    // the settings.
    ArchiveBuilder lvm(0);
    auto added = add_lvm_config(config.host, lvm);
    plan.lvm_config = added ? Result<ArchiveBuilder>(std::move(lvm)) : fail(std::move(added.error()));
  }
  if (has(StorageLayer::Md) && config.host.is_regular_file(kMdadmConf)) {
    auto text = config.host.read_file(kMdadmConf);
    if (!text) text = fail(std::move(text.error()).context("failed to read " + std::string(kMdadmConf)));
    plan.mdadm_conf = std::move(text);
  }
  if (has(StorageLayer::Luks)) {
    std::ostringstream notes;
    plan.keymap = choose_keymap(config.host, config.keymap, notes);
    plan.keymap_notes = std::move(notes).str();
    const bool needed = !storage.luks_names.empty();
    // A link comes into the image as a link, which names no key file there.
    const bool copied = files_bring_crypttab(config.files) && !config.host.read_link(kCrypttab);
    // Either use is reason enough to read the file, but only `needed` turns a failed read into an
    // error in the plan.
    if ((needed || copied) && config.host.is_regular_file(kCrypttab)) {
      const auto text = config.host.read_file(kCrypttab);
      if (needed && !text) plan.crypttab = fail(text.error().context("failed to read /etc/crypttab"));
      if (needed && text) {
        plan.crypttab = image_crypttab(config.host, lossy_utf8(*text), storage.luks_names, storage.luks_uuids);
      }
      // The table made for the image wins when it exists, has no error and is not empty. Otherwise
      // the host's own text counts, but only if `files` copies it: with no mappings found and
      // "/etc" in `files`, that text is taken unchanged.
      if (plan.crypttab && *plan.crypttab && !(*plan.crypttab)->text.empty()) {
        plan.key_crypttab = (*plan.crypttab)->text;
      } else if (copied && text) {
        plan.key_crypttab = *text;
      }
    }
  }
  plan.initramfs_tools_resume = read_initramfs_tools_resume(config.host);
  plan.efi_firmware = config.host.is_directory("/sys/firmware/efi");
  plan.ld_so_conf_dirs = ld_so_conf_dirs(config.host);
  plan.userland = read_userland(config);
  return plan;
}

}  // namespace tovrel
