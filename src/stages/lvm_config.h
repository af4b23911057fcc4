#pragma once
// The image's lvm.conf: the host's own, with only what booting without udev needs changed, so
// that its filters, activation lists and system ID hold at boot as they do on the host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// One setting of lvm.conf: "<section>/<key>" and its value as lvm.conf writes it.
struct LvmSetting {
  std::string path;
  std::string value;
};

// What the image changes: no udev to wait for or ask, device nodes made by lvm itself, every
// device the host's filters let through scanned (no devices file: the host's is not taken), no
// dmeventd, and no metadata backups on the image's tmpfs.
const std::vector<LvmSetting>& image_lvm_settings();

// `host` (an lvm.conf, perhaps empty) with each of `settings` set: every assignment of the same
// setting, in a section block or written as a path ("activation/udev_sync = 1"), is taken out,
// and the settings go at the end of the first block of their section, or into a new block at
// the end. The rest stays as written, comments too. Text that lvm could not parse (a brace or a
// quote left open) is kept as it is, the settings after it.
std::string merge_lvm_config(std::string_view host, const std::vector<LvmSetting>& settings);

// The value of the setting `path` ("<section>/<key>") in `text`, as the last assignment of it
// writes it, with a string's quotes taken off; nothing when unset.
std::optional<std::string> lvm_config_value(std::string_view text, std::string_view path);

}  // namespace tovrel
