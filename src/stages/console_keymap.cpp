/*
 * Chooses a console keymap on the host and turns it into the binary form the image stores.
 * choose_keymap tries its sources in a fixed order and returns a path with its origin; a path from
 * the configuration or KMAP is not checked for existence until compile_keymap, which runs loadkeys
 * on it and parses the result. The stage's apply works from the choice already kept in the plan,
 * and adds the file only once compilation has succeeded.
 */
#include "stages/console_keymap.h"

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "detect/storage_layers.h"
#include "formats/binary_keymap.h"
#include "stages/storage_setup.h"
#include "formats/text.h"
#include "support/run_program.h"

namespace tovrel {
namespace {

constexpr std::string_view kKeyboardDefaults = "/etc/default/keyboard";
constexpr std::string_view kConsoleSetupDir = "/etc/console-setup";

// A shell word as keyboard(5) files write them: "double", 'single' or bare, up to a comment.
std::string shell_value(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    // The closing quote must be the same character as the opening one, so "it's" in double quotes
    // gives it's. Without a closing quote the rest of the text is taken; anything after one, such
    // as a comment, is dropped.
    const size_t end = text.find(text.front(), 1);
    return std::string(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // With no blank or '#' found, the end is npos and the whole text is the value; `us # laptop`
  // gives `us`.
  const size_t end = text.find_first_of(" \t#");
  return std::string(text.substr(0, end));
}

// A program's messages on one line.
std::string one_line(std::string_view text) {
  std::string line;
  for (const auto part : split_at(text, "\n")) {
    const auto trimmed = trim_white_space(part);
    // Blank lines add no separator: "a\n\n b\n" becomes "a; b".
    if (!trimmed.empty()) line += (line.empty() ? "" : "; ") + std::string(trimmed);
  }
  return lossy_utf8(line);
}

}  // namespace

KeyboardDefaults parse_keyboard_defaults(std::string_view text) {
  KeyboardDefaults defaults;
  for (auto line : split_at(text, "\n")) {
    line = trim_white_space(line);
    if (line.starts_with("export ")) line = trim_white_space(line.substr(7));
    const size_t equals = line.find('=');
    if (line.starts_with('#') || equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    // The name must touch the '=', so `KMAP =x` sets nothing. A later `KMAP=` overwrites an
    // earlier value with an empty one, which choose_keymap treats as unset.
    if (name == "KMAP") defaults.kmap = shell_value(line.substr(equals + 1));
    if (name == "XKBLAYOUT") defaults.xkb_layout = shell_value(line.substr(equals + 1));
  }
  return defaults;
}

Result<std::optional<ChosenKeymap>> choose_keymap(const HostRoot& host, const std::optional<std::string>& setting,
                                                  std::ostream& diagnostics) {
  if (setting) {
    // An empty setting ends the search before the host is read, so a bad /etc/default/keyboard
    // cannot fail such a build.
    if (setting->empty()) return std::nullopt;
    return ChosenKeymap{*setting, "keymap = in the configuration"};
  }
  KeyboardDefaults defaults;
  if (host.is_regular_file(kKeyboardDefaults)) {
    auto text = host.read_file(kKeyboardDefaults);
    if (!text) return fail(std::move(text.error()).context("failed to read " + std::string(kKeyboardDefaults)));
    defaults = parse_keyboard_defaults(lossy_utf8(*text));
  }
  if (!defaults.kmap.empty()) {
    if (!defaults.kmap.starts_with('/')) {
      return fail("KMAP in " + std::string(kKeyboardDefaults) + " is '" + defaults.kmap + "', not an absolute path");
    }
    return ChosenKeymap{defaults.kmap, "KMAP in /etc/default/keyboard"};
  }
  // A directory that cannot be listed counts as an empty one: the search then ends with no keymap,
  // not with an error.
  auto names = host.list_dir(kConsoleSetupDir).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.starts_with("cached_") || !name.ends_with(".kmap.gz")) continue;
    const std::filesystem::path path = std::filesystem::path(kConsoleSetupDir) / name;
    if (host.is_regular_file(path)) return ChosenKeymap{path.string(), "console-setup's cached keymap"};
  }
  if (!defaults.xkb_layout.empty()) {
    diagnostics << "warning: no console keymap in the image: " << kKeyboardDefaults << " names the XKB layout '"
                << defaults.xkb_layout << "' but console-setup has cached no keymap for it in " << kConsoleSetupDir
                << "; set keymap = <kbd keymap file> to type the passphrase on it\n";
  }
  return std::nullopt;
}

Result<std::string> compile_keymap(const HostRoot& host, const ChosenKeymap& keymap) {
  const std::string what =
      "failed to compile the console keymap " + keymap.path + " (" + std::string(keymap.origin) + ")";
  if (!host.is_regular_file(keymap.path)) return fail(what + ": no such file (or not a regular file)");
  const auto loadkeys = find_host_program(host, "loadkeys");
  if (!loadkeys) return fail(what + ": the host has no loadkeys (from kbd) in /usr/sbin, /sbin, /usr/bin, /bin");
  // Both the program and the keymap go through resolve, since loadkeys is run with real paths
  // while messages keep the host path. The keymap is taken from its standard output.
  auto ran = run_program({.argv = {host.resolve(*loadkeys).string(), "-b", "-u", host.resolve(keymap.path).string()}});
  if (!ran) return fail(std::move(ran.error()).context(what));
  if (!ran->succeeded()) {
    const std::string said = one_line(ran->err);
    return fail(what + ": loadkeys failed (" + ran->ending() + ")" + (said.empty() ? "" : ": " + said));
  }
  // The parsed entries serve only as a check; the bytes loadkeys wrote are what is returned.
  if (auto entries = init::parse_binary_keymap(ran->out); !entries) {
    return fail(std::move(entries.error()).context(what + ": loadkeys made no usable binary keymap"));
  }
  return std::move(ran->out);
}

Result<void> ConsoleKeymapModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  const auto& choice = context.plan.keymap;
  if (!choice) return {};  // no luks layer: no passphrase to type
  // This must come before the returns below: choose_keymap warns just when it ends with no keymap,
  // and the `!chosen` return would otherwise lose the warning.
  context.diagnostics << context.plan.keymap_notes;
  if (!*choice) return fail(choice->error());
  const std::optional<ChosenKeymap>& chosen = **choice;
  if (!chosen) return {};
  auto keymap = compile_keymap(config.host, *chosen);
  if (!keymap) return fail(std::move(keymap.error()));
  archive.add_file(kKeymapPath, 0644, std::move(*keymap));
  return {};
}

}  // namespace tovrel
