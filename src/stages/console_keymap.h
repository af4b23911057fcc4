#pragma once
// The console keymap of an image that can ask a passphrase (one with the luks storage layer): the
// one the configuration's `keymap` names, else the host's console keymap as Debian's
// console-setup keeps it. The host's loadkeys (kbd) compiles it into the binary keymap that the
// init loads before its first prompt, at etc/initramfs/keymap.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "stages/chosen_keymap.h"
#include "stages/stage.h"

namespace tovrel {

// The shell assignments of /etc/default/keyboard that name a console keymap (keyboard(5)): KMAP,
// a keymap file that replaces the XKB settings, and XKBLAYOUT. Quotes are taken off; the last
// assignment of a name wins, as in the shell.
struct KeyboardDefaults {
  std::string kmap;
  std::string xkb_layout;
};
KeyboardDefaults parse_keyboard_defaults(std::string_view text);

// The keymap for the image: with `setting` (ConfigFile::keymap) set, that file, or none when it
// is empty. Unset: KMAP in /etc/default/keyboard; else console-setup's cached keymap
// (/etc/console-setup/cached_*.kmap.gz, the first by name when there are several); else none.
// An /etc/default/keyboard that names an XKB layout with neither gets a "warning: " line on
// `diagnostics`, as such a layout cannot be compiled without console-setup. Fails when
// /etc/default/keyboard cannot be read or its KMAP is no absolute path.
Result<std::optional<ChosenKeymap>> choose_keymap(const HostRoot& host, const std::optional<std::string>& setting,
                                                  std::ostream& diagnostics);

// The binary keymap that the host's loadkeys makes of `keymap` (`loadkeys -b -u`: in Unicode, as
// the kernel's consoles start), checked. Fails when the file is no regular file, the host has no
// loadkeys, loadkeys fails (its messages on one line) or makes no binary keymap.
Result<std::string> compile_keymap(const HostRoot& host, const ChosenKeymap& keymap);

// Compiles the plan's keymap (HostPlan::keymap) into the image.
class ConsoleKeymapModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "keymap"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel
