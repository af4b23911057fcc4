#pragma once
// Early CPU microcode: the kernel applies it as it starts, before any module or the real root is
// there, from an uncompressed newc archive in front of the compressed one, holding
// kernel/x86/microcode/GenuineIntel.bin and AuthenticAMD.bin. Each is the vendor's files from the
// host's /lib/firmware (intel-ucode/FF-MM-SS, amd-ucode/*.bin) concatenated, as the vendors'
// packages lay them out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/build_config.h"
#include "formats/error.h"

namespace tovrel {

// The processor as /proc/cpuinfo shows its first one. The kernel shows there the family and model
// it computed from the CPUID signature (the extended family added for family 15, the extended
// model for family 6 and above), which are the numbers Intel's file names use.
struct CpuSignature {
  std::string vendor;  // "GenuineIntel", "AuthenticAMD", ...
  uint32_t family = 0;
  uint32_t model = 0;
  uint32_t stepping = 0;
};

// Nothing when the first processor lacks a vendor, family, model or stepping.
std::optional<CpuSignature> parse_cpuinfo(std::string_view cpuinfo);

// Intel's microcode file name for a processor: "FF-MM-SS", lower-case hex.
std::string intel_microcode_name(const CpuSignature& cpu);

// The early archive to put in front of the image (padded to a multiple of 512 bytes), or an empty
// string when the host has no microcode for it. With host detection on, only the running
// processor's vendor and, for Intel, only its own file; without it, every file of both vendors.
Result<std::string> early_microcode_archive(const BuildConfig& config, uint32_t mtime);

}  // namespace tovrel
