/*
 * Writes the resume device that the plan holds into the image, one line in kResumePath, and notes
 * on the diagnostics stream which setting it came from. Without a setting that calls for the file,
 * it adds and says nothing.
 */
#include "stages/resume_device.h"

#include "formats/image_layout.h"
#include "stages/efivarfs_request.h"

namespace tovrel {

Result<void> ResumeDeviceModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const auto& setting = context.plan.initramfs_tools_resume;
  if (!gives_resume_file(setting)) return {};
  archive.add_file(kResumePath, 0644, setting->value + "\n");
  const std::string where = "RESUME=" + setting->value + " in " + setting->file;
  // "none" has been written to the file like a device; only the note's wording differs.
  if (setting->value == "none") {
    context.diagnostics << "note: the image resumes from no device (" << where
                        << "), unless resume= on the kernel command line names one\n";
  } else {
    context.diagnostics << "note: the image resumes from " << setting->value << " (" << where
                        << "), unless the kernel command line says otherwise\n";
  }
  context.diagnostics << std::flush;
  return {};
}

}  // namespace tovrel
