/*
 * Follows a console keymap from the host's settings to the image. parse_keyboard_defaults reads
 * the text of /etc/default/keyboard, choose_keymap decides which keymap file to use and records
 * where the choice came from, compile_keymap runs the host's loadkeys on it, and
 * ConsoleKeymapModule puts the binary result at etc/initramfs/keymap. The steps after the parsing
 * are tested on a temporary host root. Tests that need a real loadkeys link the system's into that
 * root and are skipped where it is missing.
 */
#include "stages/console_keymap.h"

#include <gtest/gtest.h>

#include <sstream>

#include "formats/binary_keymap.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// The last assignment of a name wins, with or without export. Blanks around = make the line no
// assignment, as in a shell, and XKBLAYOUTS is a different name from XKBLAYOUT, so that case
// yields nothing. A quote left open runs to the end of its line, and a carriage return after the
// closing quote is dropped.
TEST(ParseKeyboardDefaults, KmapAndTheXkbLayoutAsTheShellReadsThem) {
  const struct Case {
    std::string_view text;
    std::string kmap, layout;
  } cases[] = {
      {"", "", ""},
      // As Debian's keyboard-configuration writes it.
      {"# KEYBOARD CONFIGURATION FILE\n\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"\"\nXKBOPTIONS=\"\"\n\n"
       "BACKSPACE=\"guess\"\n",
       "", "de"},
      {"KMAP='/etc/console/de.kmap.gz'\nXKBLAYOUT=de,us # two\n", "/etc/console/de.kmap.gz", "de,us"},
      {"export KMAP=/a.map\nKMAP=/b.map\n", "/b.map", ""},
      {"#KMAP=/a.map\n  XKBLAYOUT = \"fr\"\nXKBLAYOUTS=\"us\"\n", "", ""},
      {"KMAP=\"/with space.map\"\r\n", "/with space.map", ""},
      {"KMAP=\"/unterminated\n", "/unterminated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto defaults = parse_keyboard_defaults(c.text);
    EXPECT_EQ(defaults.kmap, c.kmap);
    EXPECT_EQ(defaults.xkb_layout, c.layout);
  }
}

TEST(ChooseKeymap, TheSettingThenKmapThenConsoleSetupsCache) {
  const struct Case {
    std::string_view name;
    std::optional<std::string> setting;
    // Path below the host root and contents of each file to write.
    std::vector<std::pair<std::string, std::string>> files;
    std::string path, origin;  // none chosen: empty
    // Has a default so that only the case that expects a warning needs to spell it out.
    std::string warning = "";
  } cases[] = {
      {"nothing on the host", std::nullopt, {}, "", ""},
      {"the cache", std::nullopt, {{"etc/console-setup/cached_UTF-8_del.kmap.gz", "x"}},
       "/etc/console-setup/cached_UTF-8_del.kmap.gz", "console-setup's cached keymap"},
      {"the first of several caches by name", std::nullopt,
       {{"etc/console-setup/cached_UTF-8_del.kmap.gz", "x"}, {"etc/console-setup/cached_ISO-8859-15_del.kmap.gz", "x"},
        {"etc/console-setup/cached_Lat15-Fixed16.psf.gz", "font"}},
       "/etc/console-setup/cached_ISO-8859-15_del.kmap.gz", "console-setup's cached keymap"},
      {"no keymap among the cached files", std::nullopt,
       {{"etc/console-setup/cached_setup_keyboard.sh", "loadkeys"}, {"etc/console-setup/cached_Lat15-Fixed16.psf.gz", "f"}},
       "", ""},
      {"KMAP before the cache", std::nullopt,
       {{"etc/default/keyboard", "XKBLAYOUT=\"fr\"\nKMAP=\"/etc/kbd/mine.map\"\n"},
        {"etc/console-setup/cached_UTF-8_del.kmap.gz", "x"}},
       "/etc/kbd/mine.map", "KMAP in /etc/default/keyboard"},
      {"the setting before both", "/usr/share/keymaps/de.map",
       {{"etc/default/keyboard", "KMAP=/etc/kbd/mine.map\n"}, {"etc/console-setup/cached_UTF-8_del.kmap.gz", "x"}},
       "/usr/share/keymaps/de.map", "keymap = in the configuration"},
      {"none before both", "",
       {{"etc/default/keyboard", "KMAP=/etc/kbd/mine.map\n"}, {"etc/console-setup/cached_UTF-8_del.kmap.gz", "x"}},
       "", ""},
      {"an XKB layout without a cache", std::nullopt, {{"etc/default/keyboard", "XKBLAYOUT=\"de\"\n"}}, "", "",
       "warning: no console keymap in the image: /etc/default/keyboard names the XKB layout 'de' but console-setup has "
       "cached no keymap for it in /etc/console-setup; set keymap = <kbd keymap file> to type the passphrase on it\n"},
  };
  // With several caches the lowest name wins: cached_ISO-8859-15 sorts before cached_UTF-8. The
  // fonts and scripts beside them do not end in .kmap.gz and are passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    for (const auto& [path, text] : c.files) t.write(path, text);
    std::ostringstream diagnostics;
    // There are three outcomes to keep apart: an error, success without a keymap, and success with
    // one. The warning goes to the stream and does not make the call fail.
    const auto chosen = choose_keymap(HostRoot(t.root()), c.setting, diagnostics);
    ASSERT_OK(chosen);
    EXPECT_EQ(chosen->has_value(), !c.path.empty());
    if (*chosen) {
      EXPECT_EQ((*chosen)->path, c.path);
      EXPECT_EQ((*chosen)->origin, c.origin);
    }
    EXPECT_EQ(diagnostics.str(), c.warning);
  }
}

TEST(ChooseKeymap, KeyboardDefaultsThatCannotBeUsed) {
  TempTree t;
  // A bare keymap name is refused with an error instead of being passed over as if KMAP were
  // unset.
  t.write("etc/default/keyboard", "KMAP=de-latin1\n");
  std::ostringstream diagnostics;
  EXPECT_EQ(error_chain(choose_keymap(HostRoot(t.root()), std::nullopt, diagnostics)),
            "KMAP in /etc/default/keyboard is 'de-latin1', not an absolute path");
}

// The host's loadkeys, linked into a fixture host at /usr/bin: an oracle for the binary format.
constexpr const char* kLoadkeys = "/usr/bin/loadkeys";

// K(KT_LETTER, c): what the kernel's KDSKBENT takes for a letter key.
constexpr uint16_t letter(char c) { return static_cast<uint16_t>(0x0b00 | c); }

// A German layout's two keys that US keyboards swap: the key of US "y" (21) types z, the key of
// US "z" (44) types y, shifted too.
constexpr std::string_view kSwapped = "keymaps 0-1\nkeycode 21 = +z\nkeycode 44 = +y\n";

TEST(CompileKeymap, LoadkeysMakesTheKeysOfTheFile) {
  if (!std::filesystem::exists(kLoadkeys)) GTEST_SKIP() << kLoadkeys << " is missing (run scripts/setup)";
  TempTree t;
  t.symlink("usr/bin/loadkeys", kLoadkeys);
  // The + in the text marks a keysym as a letter that Caps Lock affects, hence the letter type in
  // the entries expected below.
  t.write("etc/kbd/swapped.map", kSwapped);
  const auto bytes = compile_keymap(HostRoot(t.root()), {"/etc/kbd/swapped.map", "keymap = in the configuration"});
  ASSERT_OK(bytes);
  const auto entries = init::parse_binary_keymap(*bytes);
  ASSERT_OK(entries);
  // "keymaps 0-1" declares two tables, plain and shifted, of 128 keys each. The entries lie table
  // by table, so key 21 is at 21 in the plain table and at 128 + 21 = 149 in the shifted one.
  ASSERT_EQ(entries->size(), 2u * 128);
  // letter('z') is 0x0b00 | 0x7a = 0x0b7a.
  EXPECT_EQ((*entries)[21], (init::KeyEntry{0, 21, letter('z')}));
  EXPECT_EQ((*entries)[44], (init::KeyEntry{0, 44, letter('y')}));
  // The file names only the small letter; loadkeys fills in the capital for Shift.
  EXPECT_EQ((*entries)[128 + 21], (init::KeyEntry{1, 21, letter('Z')}));
  EXPECT_EQ((*entries)[128 + 44], (init::KeyEntry{1, 44, letter('Y')}));
}

TEST(CompileKeymap, EachFailureIsOneLine) {
  const struct Case {
    std::string_view name;
    std::string keymap;            // the file's text, none: absent
    std::string loadkeys;          // the program: "real" links the host's, else a script, none: absent
    std::string error;
  } cases[] = {
      {"no such file", "", "real",
       "failed to compile the console keymap /etc/kbd/k.map (KMAP in /etc/default/keyboard): no such file (or not a "
       "regular file)"},
      {"no loadkeys", std::string(kSwapped), "",
       "failed to compile the console keymap /etc/kbd/k.map (KMAP in /etc/default/keyboard): the host has no loadkeys "
       "(from kbd) in /usr/sbin, /sbin, /usr/bin, /bin"},
      {"a keysym loadkeys does not know", "keycode 21 = nosuchsym\n", "real",
       "failed to compile the console keymap /etc/kbd/k.map (KMAP in /etc/default/keyboard): loadkeys failed (exit "
       "status 1): unknown keysym 'nosuchsym'; syntax error, unexpected ERROR, expecting EOL"},
      {"loadkeys killed", std::string(kSwapped), "#!/bin/sh\nkill -9 $$\n",
       "failed to compile the console keymap /etc/kbd/k.map (KMAP in /etc/default/keyboard): loadkeys failed (signal 9)"},
      {"no binary keymap out", std::string(kSwapped), "#!/bin/sh\necho keymaps 0-1\n",
       "failed to compile the console keymap /etc/kbd/k.map (KMAP in /etc/default/keyboard): loadkeys made no usable "
       "binary keymap: not a binary keymap (no \"bkeymap\" at its start)"},
  };
  // The script with kill ends its own shell, so a signal is reported and no exit status. The one
  // with echo exits with success, so its failure shows only when the output is parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the whole test function, not just from this case.
    if (c.loadkeys == "real" && !std::filesystem::exists(kLoadkeys)) GTEST_SKIP() << kLoadkeys << " is missing";
    TempTree t;
    if (!c.keymap.empty()) t.write("etc/kbd/k.map", c.keymap);
    if (c.loadkeys == "real") {
      t.symlink("usr/bin/loadkeys", kLoadkeys);
    } else if (!c.loadkeys.empty()) {
      // The script needs its execute bits to be run in place of loadkeys.
      t.write("usr/bin/loadkeys", c.loadkeys, 0755);
    }
    EXPECT_EQ(error_chain(compile_keymap(HostRoot(t.root()), {"/etc/kbd/k.map", "KMAP in /etc/default/keyboard"})),
              c.error);
  }
}

// Only an image that can ask a passphrase gets the keymap, unless the configuration says none.
TEST(ConsoleKeymapModule, InTheImageWithLuksAlone) {
  if (!std::filesystem::exists(kLoadkeys)) GTEST_SKIP() << kLoadkeys << " is missing (run scripts/setup)";
  const struct Case {
    std::string_view name;
    std::vector<StorageLayer> storage;
    std::optional<std::string> keymap;
    bool in_image;
  } cases[] = {
      {"luks takes the host's", {StorageLayer::Lvm, StorageLayer::Luks}, std::nullopt, true},
      {"luks with a keymap named", {StorageLayer::Luks}, "/etc/kbd/swapped.map", true},
      {"luks with none", {StorageLayer::Luks}, "", false},
      {"no luks, no prompt", {StorageLayer::Lvm, StorageLayer::Md}, "/etc/kbd/swapped.map", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.symlink("usr/bin/loadkeys", kLoadkeys);
    t.write("etc/kbd/swapped.map", kSwapped);
    // The keymap, loadkeys and KMAP are there in each case, so a keymap missing from the image is
    // due to the storage layers or to the setting.
    t.write("etc/default/keyboard", "KMAP=/etc/kbd/swapped.map\n");
    BuildConfig config;
    config.host = HostRoot(t.root());
    config.cli.no_auto_root_modules = true;
    config.storage = c.storage;
    config.keymap = c.keymap;
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(ConsoleKeymapModule(), config, archive));
    const auto entry = archive.entries().find("etc/initramfs/keymap");
    // Has to stop the test on a mismatch: the lines below dereference entry when a keymap is
    // expected.
    ASSERT_EQ(entry != archive.entries().end(), c.in_image);
    if (c.in_image) {
      const auto* file = std::get_if<File>(&entry->second);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->mode, 0644u);
      // The image must hold the compiled form; the text of swapped.map would not parse as a binary
      // keymap.
      EXPECT_OK(init::parse_binary_keymap(file->data));
    }
  }
  // A keymap that cannot be compiled stops the build.
  TempTree t;
  // loadkeys is linked in, so that the error concerns the keymap file and not a missing program.
  t.symlink("usr/bin/loadkeys", kLoadkeys);
  BuildConfig config;
  config.host = HostRoot(t.root());
  config.cli.no_auto_root_modules = true;
  config.storage = {StorageLayer::Luks};
  config.keymap = "/etc/kbd/absent.map";
  ArchiveBuilder archive(0);
  EXPECT_EQ(error_chain(testing::apply_stage(ConsoleKeymapModule(), config, archive)),
            "failed to compile the console keymap /etc/kbd/absent.map (keymap = in the configuration): no such file (or "
            "not a regular file)");
}

}  // namespace
}  // namespace tovrel
