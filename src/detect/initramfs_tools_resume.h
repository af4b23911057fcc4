#pragma once
// The resume device that a host set up for initramfs-tools names: RESUME= in
// /etc/initramfs-tools/initramfs.conf and the files of its conf.d, read as initramfs-tools' own
// init reads the copies its images hold, so that a host switching from it keeps resuming.

#include <optional>
#include <string>
#include <string_view>

#include "support/host.h"

namespace tovrel {

// The value the last assignment of the shell variable `name` in `text` gives it, at the start of
// a line (after blanks and `export `): one word, with its single and double quotes and
// backslashes taken as sh takes them, up to an unquoted blank, `;`, `&`, `|` or `#`. Nothing
// when no line assigns it.
std::optional<std::string> last_shell_assignment(std::string_view text, std::string_view name);

struct ResumeSetting {
  std::string value;  // as the last assignment gives it: a device, "none", "auto", or empty
  std::string file;   // the host file of that assignment
};

// RESUME= as initramfs-tools' init has it after it sources conf/initramfs.conf and then each of
// conf/conf.d/* in the order of their names: the host's /etc/initramfs-tools/initramfs.conf, then
// the files of /etc/initramfs-tools/conf.d and those of /usr/share/initramfs-tools/conf.d that
// no file of the same name in /etc masks, taking only the names mkinitramfs copies (a letter or
// digit, then letters, digits, '.', '_' and '-'; no ".dpkg-"). The last assignment wins. Nothing
// when no file assigns it, or the host has no initramfs-tools configuration.
std::optional<ResumeSetting> read_initramfs_tools_resume(const HostRoot& host);

}  // namespace tovrel
