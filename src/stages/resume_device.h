#pragma once
// The resume device the host's configuration names, for the init: etc/initramfs/resume, and one
// line of the build's output that says which device the image resumes from.

#include "stages/stage.h"

namespace tovrel {

class ResumeDeviceModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "resume-device"; }
  // Writes initramfs-tools' RESUME= (a device or "none") as the plan holds it, and says so;
  // "auto" and an empty value name no device, and the image has no file then.
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
