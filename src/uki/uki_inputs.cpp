/*
 * Supplies the command line and the os-release text used when no option gives them. Each default
 * tries two places in turn, and moves on only when the first is not a regular file: a file that is
 * there but cannot be read is an error, not a reason to try the next.
 */
#include "uki/uki_inputs.h"

#include "formats/text.h"

namespace tovrel {

std::string normalize_cmdline(std::string_view text) {
  std::string out;
  for (const auto word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string cmdline_without_loader_words(std::string_view proc_cmdline) {
  std::string out;
  for (const auto word : split_white_space(proc_cmdline)) {
    // Drops whole words by prefix: "BOOT_IMAGE=/vmlinuz root=/dev/sda1 initrd=/img quiet" becomes
    // "root=/dev/sda1 quiet".
    if (word.starts_with("BOOT_IMAGE=") || word.starts_with("initrd=")) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<std::string> default_cmdline(const HostRoot& host) {
  if (host.is_regular_file(kKernelCmdlinePath)) {
    auto text = host.read_file(kKernelCmdlinePath);
    if (!text) return fail(std::move(text.error()).context("failed to read " + std::string(kKernelCmdlinePath)));
    // Words such as "initrd=..." are kept here; only the text from /proc is filtered.
    return normalize_cmdline(*text);
  }
  auto text = host.read_file(kProcCmdlinePath);
  if (!text) {
    // One buffer, made big enough first: g++ 14 takes a chain of short temporaries for an
    // overflow of the first one's in-place buffer (-Warray-bounds).
    std::string message;
    message.reserve(128);
    for (const std::string_view piece :
         {std::string_view("no kernel command line: "), kKernelCmdlinePath, std::string_view(" is missing and "),
          kProcCmdlinePath, std::string_view(" cannot be read")}) {
      message += piece;
    }
    return fail(std::move(text.error()).context(std::move(message)));
  }
  return cmdline_without_loader_words(*text);
}

Result<std::string> default_os_release(const HostRoot& host) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The path is resolved first, so the test below sees a link's target rather than the link.
    const auto real = host.canonical(path);
    if (!real || !host.is_regular_file(*real)) continue;
    auto text = host.read_file(*real);
    if (!text) return fail(std::move(text.error()).context("failed to read " + std::string(path)));
    return std::move(*text);
  }
  return fail("no os-release: neither /etc/os-release nor /usr/lib/os-release is there");
}

}  // namespace tovrel
