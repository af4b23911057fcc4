#pragma once
// The defaults of a unified kernel image's parts that come from the host: the kernel command line
// and the operating system's release.

#include <string>
#include <string_view>

#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

inline constexpr std::string_view kKernelCmdlinePath = "/etc/kernel/cmdline";
inline constexpr std::string_view kProcCmdlinePath = "/proc/cmdline";

// A command line as the image embeds it: its words joined by single spaces, so line breaks and
// runs of white space in a file count as one space.
std::string normalize_cmdline(std::string_view text);

// The running kernel's command line without the words a boot loader adds for itself
// ("BOOT_IMAGE=...", "initrd=..."), normalized.
std::string cmdline_without_loader_words(std::string_view proc_cmdline);

// /etc/kernel/cmdline, else /proc/cmdline without the loader's words; an error when neither can be read.
Result<std::string> default_cmdline(const HostRoot& host);

// /etc/os-release, else /usr/lib/os-release (links followed below the host root); an error when
// neither can be read.
Result<std::string> default_os_release(const HostRoot& host);

}  // namespace tovrel
