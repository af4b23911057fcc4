#pragma once
// The last stage: the requested kernel modules with everything they depend on (".ko.zst",
// ".ko.xz" and ".ko.gz" files decompressed), the kernel's modules.builtin, modules.builtin.modinfo
// and modules.order, and etc/initramfs/modules.load, the order in which the init program loads
// the modules; and the firmware files the modules name, from the host's /lib/firmware.

#include "stages/stage.h"

namespace tovrel {

class KernelModulesModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "kernel-modules"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
