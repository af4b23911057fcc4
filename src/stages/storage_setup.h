#pragma once
// What the init needs to set up the build's storage layers at boot: etc/initramfs/storage
// naming them, each layer's host program at its host path with its loader and libraries, the
// host's LVM configuration made to activate without udev, the host's mdadm.conf, and the host's
// crypttab lines for the LUKS devices beneath its root (image_crypttab; the lines it leaves out
// are noted on the diagnostics sink), with the key files they name. The layers, the configuration
// files and the crypttab come from the host plan; the programs and key files are read as they go in.

#include <optional>
#include <string>
#include <vector>

#include "detect/storage_layers.h"
#include "formats/image_layout.h"
#include "stages/stage.h"

namespace tovrel {

// The lvm.conf of the image when the host has none: no udev to wait for or ask, device nodes made by lvm itself, every
// device scanned (no devices file: the host's would name the host's devices), and no metadata
// backups on the image's tmpfs.
extern const std::string_view kImageLvmConf;

// The host's LVM configuration in the image: its /etc/lvm/lvm.conf with what booting without
// udev needs changed (merge_lvm_config; kImageLvmConf without one), its lvmlocal.conf and
// profiles as they are, and what its system ID source reads (/etc/machine-id, the
// system_id_file); the uname source becomes a file that holds the host's name. Fails when a
// file that the configuration needs cannot be read.
Result<void> add_lvm_config(const HostRoot& host, ArchiveBuilder& archive);

// The host path of `program` in the first of kProgramDirs that has it as a regular file.
std::optional<std::string> find_host_program(const HostRoot& host, std::string_view program);

// Where mdadm starts mdmon from, for an array with external metadata: the path it was built with,
// /sbin/mdmon for Debian 12's mdadm, /usr/sbin/mdmon for Debian 13's. kMdmonPath is the one taken
// when the host's mdadm names neither.
inline constexpr std::string_view kMdmonPath = "/sbin/mdmon";
inline constexpr std::string_view kMdmonPaths[] = {"/usr/sbin/mdmon", kMdmonPath};

// The path of kMdmonPaths that the host's mdadm program at `mdadm` names, else kMdmonPath.
std::string mdmon_path(const HostRoot& host, const std::string& mdadm);

// The host programs the plan's layers run, or an error naming the first one the host lacks; the
// layers' helper programs (layer_helper_programs) with them when the host has them, and with md
// the host's mdmon at mdmon_path, which the plan's arrays with external metadata need.
Result<std::vector<std::string>> storage_programs(const HostRoot& host, const StoragePlan& plan);

class StorageSetupModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "storage"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
