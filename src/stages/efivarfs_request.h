#pragma once
// Whether the image carries efivarfs, for the init's read of systemd's HibernateLocation EFI
// variable: the init reads it only when neither the kernel command line nor the image names a
// resume device, and only on an EFI machine.

#include <optional>
#include <string_view>

#include "cli/build_config.h"
#include "detect/initramfs_tools_resume.h"
#include "stages/host_plan.h"

namespace tovrel {

// The module whose file system holds the EFI variables.
inline constexpr std::string_view kEfivarfsModule = "efivarfs";

// Whether initramfs-tools' RESUME= gives the image a resume file (etc/initramfs/resume): a device
// or "none"; "auto" and an empty value do not.
bool gives_resume_file(const std::optional<ResumeSetting>& setting);

// Whether the image may need efivarfs at boot: never when it has a resume file; for a host image,
// when the host booted through EFI (it has /sys/firmware/efi); for an image made for any machine
// (no host detection), with the default modules, since any machine may be EFI.
bool image_wants_efivarfs(const BuildConfig& config, const HostPlan& plan);

}  // namespace tovrel
