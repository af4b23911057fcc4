#pragma once
// The fixed directory skeleton of the image and the two marker files the init program reads:
// etc/initramfs/kernel-version and etc/initramfs/backend.

#include "stages/stage.h"

namespace tovrel {

class BaseLayoutModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "base-layout"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
