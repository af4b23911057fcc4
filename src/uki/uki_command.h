#pragma once
// tovrel-uki: makes the unified kernel image of one kernel, an EFI executable holding the EFI stub,
// the operating system's release, the kernel command line, an initramfs image and the kernel,
// signed for Secure Boot on request.

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/build_config.h"
#include "cli/cli.h"
#include "support/host.h"

namespace tovrel {

inline constexpr std::string_view kDefaultStubPath = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";

struct UkiCli {
  std::string kernel_version;
  std::filesystem::path output;
  // Files named on the command line are taken as given; the defaults are host paths.
  std::optional<std::filesystem::path> kernel;        // default /boot/vmlinuz-<kernel_version>
  std::optional<std::filesystem::path> initrd;        // default: a new image made as tovrel makes it
  std::optional<std::string> cmdline;                 // --cmdline
  std::optional<std::filesystem::path> cmdline_file;  // --cmdline-file
  std::optional<std::filesystem::path> os_release;
  std::optional<std::filesystem::path> stub;
  std::optional<std::filesystem::path> sign_key;  // given together with sign_cert, or neither
  std::optional<std::filesystem::path> sign_cert;
};

// `args` excludes the program name. Help goes to `out`; a usage error with the usage line and a
// hint to use --help goes to `err` (status 2).
std::expected<UkiCli, CliExit> parse_uki_cli(const std::vector<std::string>& args, std::ostream& out,
                                             std::ostream& err);

// Makes the image as OUTPUT: written to a temporary file beside it, signed into another when asked,
// and renamed over OUTPUT only once complete, so a failure leaves OUTPUT as it was. The initrd made
// by default is built in a temporary directory (TMPDIR, else /tmp) that is removed afterwards, with
// `env` as `tovrel` builds it, its warnings and notes on `diagnostics`.
Result<void> make_uki(const UkiCli& cli, const HostRoot& host, const BuildEnvironment& env, std::ostream& diagnostics);

// The program: 0 written (or help), 1 one "error: " line on `err`, 2 usage error.
int run_uki(const std::vector<std::string>& args, const HostRoot& host, std::ostream& out, std::ostream& err);

}  // namespace tovrel
