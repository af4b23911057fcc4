#include "stages/base_layout.h"

#include "formats/image_layout.h"

namespace tovrel {

Result<void> BaseLayoutModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  const std::string module_dir = std::string(kModulesDir) + "/" + config.kernel_version;
  // tmp too is plain 0755: nothing in the image needs a sticky bit before the real root.
  for (const std::string_view dir : {std::string_view("bin"), std::string_view("dev"), std::string_view("etc"),
                                     std::string_view(kImageConfigDir), std::string_view("lib"),
                                     std::string_view(kModulesDir), std::string_view(module_dir),
                                     std::string_view(kNewRoot), std::string_view("proc"), std::string_view("run"),
                                     std::string_view("sbin"), std::string_view("sys"), std::string_view("tmp"),
                                     std::string_view("usr"), std::string_view("usr/bin"), std::string_view("usr/sbin"),
                                     std::string_view("var")}) {
    archive.add_dir(dir, 0755);
  }
  archive.add_file(kKernelVersionPath, 0644, config.kernel_version + "\n");
  archive.add_file(kBackendPath, 0644, std::string(backend_text(config.backend)) + "\n");
  // The init reads it before it starts any shell; without it the shell is allowed.
  if (!config.rescue_shell) archive.add_file(kRescueShellPath, 0644, "no\n");
  // Without ip= on the kernel command line, the init asks DHCP on every interface.
  if (config.network) archive.add_file(kNetworkPath, 0644, "dhcp\n");
  return {};
}

}  // namespace tovrel
