/*
 * Decides on efivarfs from settings alone: a resume file rules it out first, then the image's kind
 * picks which flag answers.
 */
#include "stages/efivarfs_request.h"

namespace tovrel {

bool gives_resume_file(const std::optional<ResumeSetting>& setting) {
  return setting && !setting->value.empty() && setting->value != "auto";
}

bool image_wants_efivarfs(const BuildConfig& config, const HostPlan& plan) {
  if (gives_resume_file(plan.initramfs_tools_resume)) return false;
  if (config.cli.no_auto_root_modules) return !config.cli.no_default_modules;
  return plan.efi_firmware;
}

}  // namespace tovrel
