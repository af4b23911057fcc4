#pragma once
// Where the resume device comes from when the kernel command line names none: the image's
// etc/initramfs/resume (the host's initramfs-tools RESUME=), else the HibernateLocation EFI
// variable that systemd (255 and later) writes when it hibernates. The kernel command line's
// resume= and noresume win over both; a resume file that says "none" turns both off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::init {

class ModuleLoader;

// systemd's HibernateLocation below efivarfs: its vendor GUID is systemd's.
inline constexpr const char* kHibernateLocationPath =
    "/sys/firmware/efi/efivars/HibernateLocation-8cf2644b-4b0b-428f-9387-6d876050dc67";

// The swap that the last hibernation wrote its image to.
struct HibernateLocation {
  std::string uuid;     // the swap's file system UUID
  uint64_t offset = 0;  // where a swap file starts on it, in pages; 0 for a swap partition
};

// The location in the bytes of the efivarfs file: 4 bytes of attributes, then JSON
// ({"uuid":"...","offset":N,...}) as UTF-8, or as UTF-16LE. Nothing when it is not that, or
// names no uuid.
std::optional<HibernateLocation> parse_hibernate_location(std::string_view efi_variable);

// The command line that the storage setup and the resume read: `kernel` itself when it has
// resume= or noresume; else with "resume=<device>" put in front from `image_resume` (the resume
// file's text; "none": nothing) or, without a resume file, from `hibernate_location`, with
// "resume_offset=<pages>" for a swap file. Words in front lose to the kernel's own.
std::string resume_command_line(const std::string& kernel, const std::optional<std::string>& image_resume,
                                const std::optional<HibernateLocation>& hibernate_location);

// resume_command_line over the image's resume file and, when the image has none and the firmware
// is EFI, the HibernateLocation variable (read_efi_variable: efivarfs loaded through `loader`
// when the kernel lacks it). Nothing when `kernel` is nothing.
std::optional<std::string> with_resume_device(std::optional<std::string> kernel, ModuleLoader& loader);

}  // namespace tovrel::init
