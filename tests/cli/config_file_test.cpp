/*
 * Configuration texts go through parse_config_file, and small file trees through load_host_config,
 * to pin both the values that come out and the exact wording of the errors. A table row with a
 * non-empty error is checked for that error alone, so its expected values are only fillers; a row
 * without one must parse and is then compared field by field. The layering checks pass a filled
 * ConfigFile as the second argument and expect the text to override just the keys it sets. The
 * load_host_config table checks the same rule across whole files.
 */
#include "cli/config_file.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using Paths = std::vector<std::string>;
using Layers = std::vector<StorageLayer>;

// The keys beyond the backend: list values split at white space, repeats within a value kept
// once, and the backend's rules for a bad value or a key set twice.
TEST(ParseConfigFile, ListAndSwitchKeys) {
  struct Case {
    std::string text;
    Paths programs, files;
    Layers storage;
    // Matches what an empty text gives, so a row that expects true here also covers a text that
    // never mentions the key.
    bool microcode = true;
    std::string error;  // when it fails
    // Placed last so that rows about other keys can leave it out and still check that the rescue
    // shell stays on.
    bool rescue_shell = true;
  };
  // A run of blanks, a tab or the Unicode space U+2003 separates list items, and the first of two
  // equal items keeps its place: "md luks lvm md" gives md, luks, lvm. An empty list is accepted,
  // an empty switch is not. Duplicate and unknown keys are reported with their line, blank lines
  // counted, while bad values are not. With "/a" and then "b" for programs, the bad value is
  // reported, not the duplicate, so the value's check has to come first.
  const Case cases[] = {
      {"", {}, {}, {}, true, ""},
      {"rescue-shell = no\n", {}, {}, {}, true, "", false},
      {"rescue-shell=yes\nmicrocode = no\n", {}, {}, {}, false, "", true},
      {"rescue-shell = 0\n", {}, {}, {}, true, "unsupported rescue-shell setting '0'"},
      {"rescue-shell = no\nrescue-shell = no\n", {}, {}, {}, true, "line 2: duplicate rescue-shell setting"},
      {"programs = /bin/sh  /usr/bin/xz\t/bin/sh # two\n", {"/bin/sh", "/usr/bin/xz"}, {}, {}, true, ""},
      {"programs =\n", {}, {}, {}, true, ""},
      {"files = /etc/mdadm/mdadm.conf\u2003/etc/crypttab\n", {}, {"/etc/mdadm/mdadm.conf", "/etc/crypttab"}, {}, true, ""},
      {"storage = md luks lvm md\n", {}, {}, {StorageLayer::Md, StorageLayer::Luks, StorageLayer::Lvm}, true, ""},
      {"microcode = no\nbackend = sbase\n", {}, {}, {}, false, ""},
      {"microcode=yes", {}, {}, {}, true, ""},
      {"programs = bin/sh\n", {}, {}, {}, true, "unsupported program 'bin/sh' (not an absolute path)"},
      {"files = /etc/a ./b\n", {}, {}, {}, true, "unsupported file './b' (not an absolute path)"},
      {"storage = luks zfs\n", {}, {}, {}, true, "unsupported storage layer 'zfs'"},
      {"storage = LVM\n", {}, {}, {}, true, "unsupported storage layer 'LVM'"},
      {"microcode = off\n", {}, {}, {}, true, "unsupported microcode setting 'off'"},
      {"microcode =\n", {}, {}, {}, true, "unsupported microcode setting ''"},
      {"storage = lvm\n\nstorage = lvm\n", {}, {}, {}, true, "line 3: duplicate storage setting"},
      {"programs = /a\nprograms = b\n", {}, {}, {}, true, "unsupported program 'b' (not an absolute path)"},
      {"files = /a\nfiles = /b\n", {}, {}, {}, true, "line 2: duplicate files setting"},
      {"Programs = /a\n", {}, {}, {}, true, "line 1: unsupported key 'Programs'"},
  };
  for (const auto& c : cases) {
    // Names the row's text in a failure message, since the assertions below are shared by the
    // whole table.
    SCOPED_TRACE(c.text);
    const auto result = parse_config_file(c.text);
    if (!c.error.empty()) {
      // The next line reads the error, so a text that parsed when it should not have must end the
      // test here.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), c.error);
      continue;
    }
    // The lines below read through the result, so success has to be settled first.
    ASSERT_OK(result);
    EXPECT_EQ(result->programs, c.programs);
    EXPECT_EQ(result->files, c.files);
    EXPECT_EQ(result->storage, c.storage);
    EXPECT_EQ(result->microcode, c.microcode);
    EXPECT_EQ(result->rescue_shell, c.rescue_shell);
  }
}

// Which LUKS2 token kinds the image carries: unset leaves it to detection, "none" is none.
TEST(ParseConfigFile, LuksTokens) {
  using Tokens = std::optional<std::vector<LuksToken>>;
  struct Case {
    std::string text;
    // Three outcomes are kept apart: nullopt for a missing key, an empty vector for "none", and a
    // filled vector for named kinds. An optional holding an empty vector does not equal nullopt,
    // so a parser that mixed up the first two would fail.
    Tokens want;
    std::string error = "";
  };
  // The word none counts only as the whole value; in "none tpm2" it is looked up as a token kind
  // and refused. Repeats drop out in order of first appearance, so "fido2 tpm2 fido2" gives Fido2,
  // Tpm2.
  const Case cases[] = {
      {"", std::nullopt},
      {"luks-tokens = tpm2\n", std::vector{LuksToken::Tpm2}},
      {"luks-tokens = fido2 tpm2 fido2\n", std::vector{LuksToken::Fido2, LuksToken::Tpm2}},
      {"luks-tokens = none\n", std::vector<LuksToken>{}},
      {"luks-tokens = none tpm2\n", std::nullopt, "unsupported LUKS token kind 'none'"},
      {"luks-tokens = pkcs11\n", std::nullopt, "unsupported LUKS token kind 'pkcs11'"},
      {"luks-tokens = TPM2\n", std::nullopt, "unsupported LUKS token kind 'TPM2'"},
      {"luks-tokens =\n", std::nullopt, "unsupported luks-tokens setting '' (token kinds, or none)"},
      {"luks-tokens = tpm2\nluks-tokens = none\n", std::nullopt, "line 2: duplicate luks-tokens setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_config_file(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(result), c.error);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->luks_tokens, c.want);
  }
  // A drop-in's setting replaces the file's, "none" included.
  ConfigFile base;
  // Starts from a non-empty list, so that keeping it, emptying it and unsetting it all give
  // different results.
  base.luks_tokens = std::vector{LuksToken::Tpm2};
  const auto over = parse_config_file("luks-tokens = none\n", base);
  ASSERT_OK(over);
  // The vector is spelled out because a plain Tokens{} would be nullopt, which means unset rather
  // than none.
  EXPECT_EQ(over->luks_tokens, Tokens(std::vector<LuksToken>{}));
  // A text without the key must hand back the base's list, not reset it to unset.
  EXPECT_EQ(parse_config_file("", base)->luks_tokens, base.luks_tokens);
}

// drivers = default | most.
TEST(ParseConfigFile, DriversKey) {
  struct Case {
    std::string text;
    DriverSet drivers;
    std::string error = "";
  };
  // The first row pins the value used when the key is absent. The words are matched with case, so
  // MOST is refused, and repeating the same value is still a duplicate.
  const Case cases[] = {
      {"", DriverSet::Default},
      {"drivers = most\n", DriverSet::Most},
      {"drivers = default\n", DriverSet::Default},
      {"drivers = MOST\n", DriverSet::Default, "unsupported drivers setting 'MOST'"},
      {"drivers =\n", DriverSet::Default, "unsupported drivers setting ''"},
      {"drivers = most\ndrivers = most\n", DriverSet::Default, "line 2: duplicate drivers setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_config_file(c.text);
    if (!c.error.empty()) {
      // The whole chain is compared, so a changed word or an added prefix in the message fails the
      // row.
      EXPECT_EQ(error_chain(result), c.error);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->drivers, c.drivers);
  }
}

// The unified kernel image's keys, which only the kernel hooks act on.
TEST(ParseConfigFile, UkiKeys) {
  struct Case {
    std::string text;
    bool uki;
    // Both are empty when unset, so no optional is needed to tell that state.
    std::string key, cert;
    std::string error = "";
  };
  // Each signing path is checked before the rule that the two go together: "db.key" without a
  // certificate is reported as not absolute, not as missing its partner. A value with a space is
  // not split as programs would be; "/a /b" is refused whole and quoted whole.
  const Case cases[] = {
      {"", false, "", ""},
      {"uki = yes\n", true, "", ""},
      {"uki = yes\nuki-sign-key = /etc/sb/db.key\nuki-sign-cert = /etc/sb/db.crt # ours\n", true, "/etc/sb/db.key",
       "/etc/sb/db.crt"},
      {"uki = no\n", false, "", ""},
      {"uki = 1\n", false, "", "", "unsupported uki setting '1'"},
      {"uki-sign-key = /k\n", false, "", "", "uki-sign-key and uki-sign-cert go together: set both or neither"},
      {"uki-sign-cert = /c\n", false, "", "", "uki-sign-key and uki-sign-cert go together: set both or neither"},
      {"uki-sign-key = db.key\n", false, "", "", "unsupported signing key 'db.key' (not an absolute path)"},
      {"uki-sign-cert = /a /b\n", false, "", "", "unsupported signing certificate '/a /b' (not one absolute path)"},
      {"uki-sign-key =\n", false, "", "", "unsupported signing key '' (not one absolute path)"},
      {"uki = yes\nuki = yes\n", false, "", "", "line 2: duplicate uki setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_config_file(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(result), c.error);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->uki, c.uki);
    // Compared even in the rows that set only uki, so that turning the image on is shown not to
    // fill in any signing paths.
    EXPECT_EQ(result->uki_sign_key, c.key);
    EXPECT_EQ(result->uki_sign_cert, c.cert);
  }
}

// The network switch is off unless set, takes only yes or no, and may appear once in a text even
// if the second value differs.
TEST(ParseConfigFile, NetworkKey) {
  // Each tuple holds the text, the expected switch and the expected error, in that order.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"", false, ""},
      {"network = yes\n", true, ""},
      {"network=no\n", false, ""},
      {"network = on\n", false, "unsupported network setting 'on'"},
      {"network =\n", false, "unsupported network setting ''"},
      {"network = yes\nnetwork = no\n", false, "line 2: duplicate network setting"},
  };
  for (const auto& [text, network, error] : cases) {
    SCOPED_TRACE(text);
    const auto result = parse_config_file(text);
    if (!error.empty()) {
      EXPECT_EQ(error_chain(result), error);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->network, network);
  }
  ConfigFile base;
  // True is the opposite of the default, so a parser that began from fresh values instead of the
  // base would return false and be caught.
  base.network = true;
  EXPECT_TRUE(parse_config_file("microcode = no\n", base)->network);  // a drop-in that does not say keeps it
}

// The console keymap: unset takes the host's, none leaves it out, else one absolute path.
TEST(ParseConfigFile, KeymapKey) {
  struct Case {
    std::string text;
    // nullopt means the key is unset, an empty string means none, and anything else is the path.
    std::optional<std::string> keymap;
    std::string error = "";
  };
  // Only the exact word none is special: "None" is taken for a path and fails because it does not
  // begin with a slash. Two paths are one bad value here, not a list.
  const Case cases[] = {
      {"", std::nullopt},
      {"keymap = none\n", ""},
      {"keymap = /usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz # German\n",
       "/usr/share/keymaps/i386/qwertz/de-latin1.kmap.gz"},
      {"keymap = None\n", std::nullopt, "unsupported keymap 'None' (not an absolute path)"},
      {"keymap = de-latin1\n", std::nullopt, "unsupported keymap 'de-latin1' (not an absolute path)"},
      {"keymap = /a.map /b.map\n", std::nullopt, "unsupported keymap '/a.map /b.map' (not none or one absolute path)"},
      {"keymap =\n", std::nullopt, "unsupported keymap '' (not none or one absolute path)"},
      {"keymap = none\nkeymap = /a.map\n", std::nullopt, "line 2: duplicate keymap setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_config_file(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(result), c.error);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->keymap, c.keymap);
  }
  // A later file's setting replaces an earlier one's, none included.
  ConfigFile base;
  base.keymap = "/a.map";
  const auto over = parse_config_file("keymap = none\n", base);
  ASSERT_OK(over);
  // An optional holding an empty string, not nullopt: a later none has to stay distinct from
  // unset, or the host's keymap would come back.
  EXPECT_EQ(over->keymap, std::optional<std::string>(""));
  // Sets an unrelated key, so the text is not empty and the keymap must still come through from
  // the base.
  const auto kept = parse_config_file("microcode = no\n", base);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->keymap, std::optional<std::string>("/a.map"));
}

// remote-unlock, ssh-authorized-keys and ssh-port: whether the file and the port make sense
// together is the build's to say, not the parser's.
TEST(ParseConfigFile, RemoteUnlockKeys) {
  // The defaults are what an empty text yields, so rows such as "remote-unlock = no" need give no
  // expected values.
  struct Case {
    std::string text;
    bool ssh = false;
    std::string keys = "";
    uint16_t port = 22;
    std::string error = "";
  };
  // Ports 1 and 65535 are the accepted ends. 65536 and 100000 would wrap to 0 and 34464 in a
  // uint16_t, so the range must be tested before the value is narrowed. "-22" and "22a" show that
  // the whole value has to be digits. In the last row the first setting equals the default and the
  // second is still a duplicate, so comparing with the default could not detect repeats.
  const Case cases[] = {
      {""},
      {"remote-unlock = ssh\nssh-authorized-keys = /etc/tovrel/keys\nssh-port = 2222\n", true, "/etc/tovrel/keys", 2222},
      {"remote-unlock = no\n"},
      {"ssh-port = 1\n", false, "", 1},
      {"ssh-port = 65535\n", false, "", 65535},
      {"remote-unlock = yes\n", false, "", 22, "unsupported remote-unlock setting 'yes' (ssh or no)"},
      {"remote-unlock =\n", false, "", 22, "unsupported remote-unlock setting '' (ssh or no)"},
      {"ssh-authorized-keys = keys\n", false, "", 22, "unsupported ssh-authorized-keys file 'keys' (not an absolute path)"},
      {"ssh-authorized-keys = /a /b\n", false, "", 22,
       "unsupported ssh-authorized-keys file '/a /b' (not one absolute path)"},
      {"ssh-port = 0\n", false, "", 22, "unsupported ssh-port '0' (a port number, 1 to 65535)"},
      {"ssh-port = 65536\n", false, "", 22, "unsupported ssh-port '65536' (a port number, 1 to 65535)"},
      {"ssh-port = 100000\n", false, "", 22, "unsupported ssh-port '100000' (a port number, 1 to 65535)"},
      {"ssh-port = -22\n", false, "", 22, "unsupported ssh-port '-22' (a port number, 1 to 65535)"},
      {"ssh-port = 22a\n", false, "", 22, "unsupported ssh-port '22a' (a port number, 1 to 65535)"},
      {"ssh-port =\n", false, "", 22, "unsupported ssh-port '' (a port number, 1 to 65535)"},
      {"ssh-port = 22\nssh-port = 23\n", false, "", 22, "line 2: duplicate ssh-port setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_config_file(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(result), c.error);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->remote_unlock_ssh, c.ssh);
    EXPECT_EQ(result->ssh_authorized_keys, c.keys);
    EXPECT_EQ(result->ssh_port, c.port);
  }
}

// A missing file counts as an empty one: the load succeeds, no backend is chosen and microcode
// stays on.
TEST(LoadConfigFile, AbsentFileSetsNothingAndErrorsNameThePath) {
  testing::TempTree t;
  const auto absent = load_config_file(t.path("missing"));
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->backend);
  EXPECT_TRUE(absent->microcode);
  const auto bad = t.write("bad.conf", "# c\nstorage = luks\nstorage = md\n");
  EXPECT_EQ(error_chain(load_config_file(bad)), "failed to parse " + bad.string() + ": line 3: duplicate storage setting");
}

// /etc/tovrel.conf, then the drop-ins of /etc/tovrel.conf.d in byte order of their names, each
// over what came before; files that are not drop-ins are left alone, and any drop-in that cannot
// be read or parsed stops the load, named.
TEST(LoadHostConfig, DropInsOverTheMainFileInNameOrder) {
  struct File {
    // A trailing slash asks for a directory, and the content is then ignored.
    std::string path;     // below the root
    std::string content;  // a symbolic link's target when `link`
    bool link = false;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    // nullopt when none of the row's files names a backend.
    std::optional<Backend> backend;
    Paths programs;
    Layers storage;
    bool microcode = true;
    std::string error;  // when it fails, with "<root>" for the tree's root
  };
  // In byte order "10-early" sorts before "9-late" because '1' is less than '9', so sbase is
  // applied last and wins, while the microcode = no of the earlier file survives. The skipped
  // names hold text that would not parse, so reading one by mistake fails its row. The link's
  // absolute target exists only inside the tree, so it must be resolved below the root. The byte
  // 0xff cannot occur in UTF-8, even in a comment.
  const Case cases[] = {
      {"nothing there", {}, std::nullopt, {}, {}, true, ""},
      {"empty drop-in directory", {{"etc/tovrel.conf.d/", ""}}, std::nullopt, {}, {}, true, ""},
      {"a drop-in replaces a key, lists included, and keeps the others",
       {{"etc/tovrel.conf", "programs = /bin/a /bin/b\nmicrocode = no\nstorage = lvm\n"},
        {"etc/tovrel.conf.d/50-x.conf", "programs = /bin/c\nstorage = md luks\n"}},
       std::nullopt, {"/bin/c"}, {StorageLayer::Md, StorageLayer::Luks}, false, ""},
      {"the later name wins, in byte order (10 before 9)",
       {{"etc/tovrel.conf.d/9-late.conf", "backend = sbase\n"},
        {"etc/tovrel.conf.d/10-early.conf", "backend = toybox\nmicrocode = no\n"}},
       Backend::Sbase, {}, {}, false, ""},
      {"a drop-in without the main file", {{"etc/tovrel.conf.d/a.conf", "storage = luks\n"}}, std::nullopt, {},
       {StorageLayer::Luks}, true, ""},
      {"only *.conf, not hidden ones, not a package's leftovers",
       {{"etc/tovrel.conf.d/a.conf.dpkg-old", "backend = nonsense\n"},
        {"etc/tovrel.conf.d/.b.conf", "backend = nonsense\n"},
        {"etc/tovrel.conf.d/README", "not a setting\n"},
        {"etc/tovrel.conf.d/conf", "not a setting\n"}},
       std::nullopt, {}, {}, true, ""},
      {"a link is followed below the root",
       {{"usr/share/x/lvm.conf", "storage = lvm\n"}, {"etc/tovrel.conf.d/lvm.conf", "/usr/share/x/lvm.conf", true}},
       std::nullopt, {}, {StorageLayer::Lvm}, true, ""},
      {"a key twice in one drop-in",
       {{"etc/tovrel.conf.d/a.conf", "storage = lvm\nstorage = md\n"}},
       std::nullopt, {}, {}, true,
       "failed to parse <root>/etc/tovrel.conf.d/a.conf: line 2: duplicate storage setting"},
      {"a bad value in a drop-in", {{"etc/tovrel.conf.d/a.conf", "microcode = maybe\n"}}, std::nullopt, {}, {}, true,
       "failed to parse <root>/etc/tovrel.conf.d/a.conf: unsupported microcode setting 'maybe'"},
      {"the main file's error comes first",
       {{"etc/tovrel.conf", "backend = zsh\n"}, {"etc/tovrel.conf.d/a.conf", "backend = also bad\n"}},
       std::nullopt, {}, {}, true, "failed to parse <root>/etc/tovrel.conf: unsupported backend 'zsh'"},
      {"a directory named like a drop-in", {{"etc/tovrel.conf.d/d.conf/", ""}}, std::nullopt, {}, {}, true,
       "failed to read <root>/etc/tovrel.conf.d/d.conf: not a regular file"},
      {"a dangling link", {{"etc/tovrel.conf.d/gone.conf", "/nowhere.conf", true}}, std::nullopt, {}, {}, true,
       "failed to read <root>/etc/tovrel.conf.d/gone.conf: not a regular file"},
      {"a drop-in that is not UTF-8, after a good one",
       {{"etc/tovrel.conf.d/a.conf", "storage = md\n"}, {"etc/tovrel.conf.d/b.conf", "# \xff\n"}},
       std::nullopt, {}, {}, true,
       "failed to read <root>/etc/tovrel.conf.d/b.conf: stream did not contain valid UTF-8"},
      {"the drop-in directory is a file", {{"etc/tovrel.conf.d", "storage = md\n"}}, std::nullopt, {}, {}, true,
       "failed to read <root>/etc/tovrel.conf.d: not a directory that can be listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree for each row, so one row's drop-ins cannot leak into the next.
    testing::TempTree t;
    for (const auto& f : c.files) {
      // Tested before the slash, since a link's content is its target and must not be written as
      // text.
      if (f.link) {
        t.symlink(f.path, f.content);
      } else if (f.path.ends_with('/')) {
        t.mkdir(f.path);
      } else {
        t.write(f.path, f.content);
      }
    }
    // The tree's root stands in for "/", which keeps the machine's own configuration out of the
    // result.
    const auto result = load_host_config(HostRoot(t.root()));
    if (!c.error.empty()) {
      std::string want = c.error;
      // The root is known only at run time. 6 is the length of "<root>", and a failing row must
      // contain it: without it find returns npos and replace throws.
      want.replace(want.find("<root>"), 6, t.root().string());
      EXPECT_EQ(error_chain(result), want);
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(result->backend, c.backend);
    EXPECT_EQ(result->programs, c.programs);
    EXPECT_EQ(result->storage, c.storage);
    EXPECT_EQ(result->microcode, c.microcode);
  }
}

}  // namespace
}  // namespace tovrel
