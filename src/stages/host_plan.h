#pragma once
// The plan of the host for one run: what the host says that the stages need, read once by the
// driver (read_host_plan) before the first stage and read-only after. A failure to read a part is
// kept as a value: the stage that needs the part fails with it, as if it had read it itself.

#include <optional>
#include <string>
#include <vector>

#include "archive/archive_builder.h"
#include "detect/host_crypttab.h"
#include "detect/host_detection.h"
#include "detect/initramfs_tools_resume.h"
#include "formats/error.h"
#include "stages/chosen_keymap.h"

namespace tovrel {

struct HostPlan {
  // The root's modules and the storage plan (layers, LUKS mappings, tokens, keyboards, arrays),
  // from one reading of the mount table, with the notes detection makes.
  HostDetection detection;
  // With the luks layer, LUKS mappings beneath the root, /usr or the resume device and a host
  // /etc/crypttab: the image's crypttab made of it (image_crypttab). Nothing otherwise.
  std::optional<Result<ImageCrypttab>> crypttab;
  // With the luks layer, the crypttab the image holds at etc/crypttab, whose key files go in with
  // it: `crypttab`'s text when it has lines, else the host's /etc/crypttab when the configuration's
  // `files` bring it in (it or a directory above it). Empty for none.
  std::string key_crypttab;
  // With the lvm layer, the host's LVM configuration as add_lvm_config adds it, in an archive of
  // its own; with md, the host's /etc/mdadm/mdadm.conf when it has one.
  std::optional<Result<ArchiveBuilder>> lvm_config;
  std::optional<Result<std::string>> mdadm_conf;
  // With the luks layer, the console keymap choose_keymap chose (none: the image has no keymap),
  // and the warning it gave, which the keymap stage passes on.
  std::optional<Result<std::optional<ChosenKeymap>>> keymap;
  std::string keymap_notes;
  // RESUME= of the host's initramfs-tools configuration, when a file of it assigns one.
  std::optional<ResumeSetting> initramfs_tools_resume;
  // Whether the host booted through EFI: it has /sys/firmware/efi.
  bool efi_firmware = false;
  // The directories of the host's /etc/ld.so.conf and its includes (ld_so_conf_dirs), where the
  // host's programs find their libraries.
  std::vector<std::string> ld_so_conf_dirs;
  // The chosen userland unpacked (read_userland), placed by the backend-tools stage; what shell it
  // brings is asked of it.
  Result<ArchiveBuilder> userland = ArchiveBuilder(0);
};

}  // namespace tovrel
