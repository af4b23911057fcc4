#include "detect/luks_tokens.h"

#include <gtest/gtest.h>

#include "formats/luks_header.h"
#include "stages/storage_setup.h"
#include "support/archive_listing.h"
#include "support/elf_fixtures.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// A LUKS2 header whose JSON area holds `tokens` as its "tokens" section.
std::string luks2_header(const std::string& tokens) {
  // The length is given because the bytes contain a zero, at which a plain C string would end. The
  // last two bytes are the version, big-endian: 00 02 is LUKS2.
  std::string bytes("LUKS\xba\xbe\x00\x02", 8);
  // The header size as a big-endian 64-bit number: 0x4000 is 16384. It must agree with the final
  // resize, or the header would claim more or fewer bytes than it has.
  bytes += std::string("\0\0\0\0\0\0\x40\x00", 8);  // 16384
  // Zero-fills the rest of the binary header so that the JSON begins exactly at its offset.
  bytes.resize(init::kLuks2JsonOffset, '\0');
  bytes += R"({"keyslots":{},"tokens":{)" + tokens + "}}";
  // Pads the JSON area with zeros up to the size declared above.
  bytes.resize(16384, '\0');
  return bytes;
}

// The same 32 digits as in kLink, which groups them 8-4-4-4-12. If the two differ, the device is
// not found and the cases that expect tokens fail.
constexpr std::string_view kUuid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kLink = "dev/disk/by-uuid/01234567-89ab-cdef-0123-456789abcdef";

TEST(DetectLuksTokens, FromTheHeadersOfTheDevices) {
  const struct Case {
    std::string_view name;
    std::string device;  // the bytes of the device; none: no by-uuid link
    std::vector<LuksToken> want;
    std::string error = "";
  } cases[] = {
      {"no token", luks2_header(""), {}},
      {"tpm2", luks2_header(R"("0":{"type":"systemd-tpm2","tpm2-pin":false})"), {LuksToken::Tpm2}},
      {"both", luks2_header(R"("0":{"type":"systemd-fido2"},"1":{"type":"systemd-tpm2"})"),
       {LuksToken::Tpm2, LuksToken::Fido2}},
      {"another kind of token", luks2_header(R"("0":{"type":"systemd-pkcs11"})"), {}},
      {"LUKS1", std::string("LUKS\xba\xbe\x00\x01", 8) + std::string(8192, '\0'), {}},
      {"no link to the device", "", {}},
      {"a header cut short", luks2_header("").substr(0, 8192), {},
       "failed to read the LUKS2 header of /dev/disk/by-uuid/01234567-89ab-cdef-0123-456789abcdef"},
      // Beyond the format: a size of none of its own, a JSON area nested deeper than it goes.
      {"a header size of none of the format's", [] {
         std::string bytes = luks2_header("");
         bytes[14] = 0x50;  // 20480
         return bytes + std::string(4096, '\0');
       }(), {},
       "failed to read the LUKS2 tokens of /dev/disk/by-uuid/01234567-89ab-cdef-0123-456789abcdef: the LUKS2 header "
       "gives its size as 20480 bytes, which is none of the format's (16 KiB to 4 MiB, a power of two)"},
      {"a JSON area nested too deep", luks2_header(R"("0":)" + std::string(40, '[')), {},
       "failed to read the LUKS2 tokens of /dev/disk/by-uuid/01234567-89ab-cdef-0123-456789abcdef: the LUKS2 header's "
       "JSON nests deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    if (!c.device.empty()) {
      t.write("dev/vda5", c.device);
      t.symlink(kLink, "../../vda5");
    }
    const auto tokens = detect_luks_tokens(HostRoot(t.root()), {std::string(kUuid)});
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(tokens), c.error);
      continue;
    }
    ASSERT_OK(tokens);
    EXPECT_EQ(*tokens, c.want);
  }
}

// A merged-/usr host with cryptsetup, systemd's TPM2 plugin that needs libsystemd-shared through
// its RUNPATH, and the TSS2 libraries; its root is on LUKS with a TPM2 token.
void lay_token_host(const TempTree& t) {
  // Compiled once on the first call and kept, since running the compiler is the slow part; each
  // call then just writes the bytes into the tree it is given.
  static const auto files = [] {
    testing::ElfCompiler cc;
    std::map<std::string, std::string> f;
    const std::string lib = "usr/lib/x86_64-linux-gnu/";
    f["lib64/ld-linux-x86-64.so.2"] = cc.shared_object("ld-linux-x86-64.so.2");
    f[lib + "libc.so.6"] = cc.shared_object("libc.so.6");
    f[lib + "libcrypto.so.3"] = cc.shared_object("libcrypto.so.3", {cc.made("libc.so.6")});
    f[lib + "systemd/libsystemd-shared-252.so"] = cc.shared_object("libsystemd-shared-252.so", {cc.made("libc.so.6")});
    // The new dtags make the linker record the path as RUNPATH rather than RPATH. The systemd
    // directory is not among the loader's usual ones, so libsystemd-shared can be found just
    // through this entry.
    f[lib + "cryptsetup/libcryptsetup-token-systemd-tpm2.so"] =
        cc.shared_object("libcryptsetup-token-systemd-tpm2.so", {cc.made("libsystemd-shared-252.so")},
                         {"-Wl,-rpath,/usr/lib/x86_64-linux-gnu/systemd", "-Wl,--enable-new-dtags"});
    // The plugin is not linked against these or against esys below, so following its needed
    // libraries would miss them; the image must add them by name.
    for (const char* name : {"libtss2-mu.so.0", "libtss2-rc.so.0", "libtss2-tctildr.so.0", "libtss2-tcti-device.so.0"}) {
      f[lib + name] = cc.shared_object(name, {cc.made("libc.so.6")});
    }
    // Brings libcrypto into the image as a dependency of a library that is itself opened at run
    // time.
    f[lib + "libtss2-esys.so.0"] = cc.shared_object("libtss2-esys.so.0", {cc.made("libcrypto.so.3"), cc.made("libc.so.6")});
    f["usr/sbin/cryptsetup"] = cc.program("/lib64/ld-linux-x86-64.so.2", {cc.made("libc.so.6")});
    return f;
  }();
  t.symlink("lib", "usr/lib");  // merged /usr, as on Debian 12
  for (const auto& [path, bytes] : files) t.write(path, bytes, 0755);
  // Detection can follow this tree from the root mount on dm-0 to the UUID in dm/uuid, from there
  // to the by-uuid link and at last to the header in vda5.
  t.write("proc/self/mountinfo", "29 1 254:0 / / rw - ext4 /dev/dm-0 rw\n");
  t.write("dev/dm-0", "");
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-" + std::string(kUuid) + "-cryptroot\n");
  t.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");
  t.write("dev/vda5", luks2_header(R"("0":{"type":"systemd-tpm2","tpm2-pin":true})"));
  t.symlink(kLink, "../../vda5");
}

// What the image holds for its tokens: the plugin where Debian's cryptsetup looks (/lib, which
// is a directory of its own in the image), what it needs, the libraries it opens at run time
// where the loader finds them, and the kinds for the init.
TEST(LuksTokenFiles, PluginLibrariesAndKinds) {
  TempTree host;
  lay_token_host(host);
  const std::map<std::string, std::string> tpm2 = {
      {"etc/initramfs/luks-tokens", "file 0644"},
      {"lib/x86_64-linux-gnu/cryptsetup/libcryptsetup-token-systemd-tpm2.so", "file 0755"},
      {"usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so", "file 0755"},
      {"lib/x86_64-linux-gnu/libtss2-esys.so.0", "file 0755"},
      {"lib/x86_64-linux-gnu/libcrypto.so.3", "file 0755"},
      {"lib/x86_64-linux-gnu/libtss2-mu.so.0", "file 0755"},
      {"lib/x86_64-linux-gnu/libtss2-rc.so.0", "file 0755"},
      {"lib/x86_64-linux-gnu/libtss2-tctildr.so.0", "file 0755"},
      {"lib/x86_64-linux-gnu/libtss2-tcti-device.so.0", "file 0755"},
  };
  using Tokens = std::optional<std::vector<LuksToken>>;
  const struct Case {
    std::string_view name;
    bool detect;
    Tokens configured;
    std::map<std::string, std::string> want;
    std::string kinds = "";
  } cases[] = {
      {"detected", true, std::nullopt, tpm2, "tpm2\n"},
      {"configured without detection", false, std::vector{LuksToken::Tpm2}, tpm2, "tpm2\n"},
      {"none over detection", true, std::vector<LuksToken>{}, {}},
      {"no detection, nothing configured", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildConfig config;
    config.host = HostRoot(host.root());
    config.storage = {StorageLayer::Luks};
    config.luks_tokens = c.configured;
    config.cli.no_auto_root_modules = !c.detect;
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
    auto listing = testing::entry_listing(archive);
    std::erase_if(listing, [&](const auto& item) {
      return !tpm2.contains(item.first) || item.first.ends_with("libc.so.6");
    });
    EXPECT_EQ(listing, c.want);
    if (!c.kinds.empty()) {
      EXPECT_EQ(std::get<File>(archive.entries().at("etc/initramfs/luks-tokens")).data, c.kinds);
    }
  }
  // A kind the host has no plugin for fails, naming it and where it was looked for.
  BuildConfig config;
  config.host = HostRoot(host.root());
  config.storage = {StorageLayer::Luks};
  config.luks_tokens = std::vector{LuksToken::Fido2};
  config.cli.no_auto_root_modules = true;
  ArchiveBuilder archive(0);
  EXPECT_EQ(error_chain(testing::apply_stage(StorageSetupModule(), config, archive)),
            "LUKS token fido2 needs libcryptsetup-token-systemd-fido2.so, which the host has in none of "
            "/lib/x86_64-linux-gnu/cryptsetup, /usr/lib/x86_64-linux-gnu/cryptsetup, /usr/lib64/cryptsetup, "
            "/usr/lib/cryptsetup");
  host.write("usr/lib/x86_64-linux-gnu/cryptsetup/libcryptsetup-token-systemd-fido2.so",
             testing::read_file(host.path("usr/lib/x86_64-linux-gnu/cryptsetup/libcryptsetup-token-systemd-tpm2.so")));
  EXPECT_EQ(error_chain(testing::apply_stage(StorageSetupModule(), config, archive)),
            "LUKS token fido2 needs libfido2.so.1, which the host has in none of /lib/x86_64-linux-gnu, "
            "/usr/lib/x86_64-linux-gnu, /lib64, /usr/lib64, /lib, /usr/lib");
}

// A host's token libraries, compiled: libcryptsetup naming `token_dir` (none: naming no token
// directory), the TPM2 plugin in each of `plugin_dirs`, libsystemd-shared with `notes` (its
// dlopen notes) where the plugin's RUNPATH finds it, the TSS2 libraries and libkmod. A merged host
// links /lib into /usr and has its libraries below /usr; another has them below /lib.
void lay_token_libraries(const TempTree& t, bool merged, const std::string& token_dir,
                         const std::vector<std::string>& plugin_dirs, const std::vector<std::string>& notes = {}) {
  testing::ElfCompiler cc;
  const std::string lib = merged ? "usr/lib/x86_64-linux-gnu/" : "lib/x86_64-linux-gnu/";
  if (merged) t.symlink("lib", "usr/lib");
  const auto put = [&](const std::string& path, const std::string& bytes) { t.write(path, bytes, 0755); };
  put(lib + "libc.so.6", cc.shared_object("libc.so.6"));
  put(lib + "libcryptsetup.so.12",
      cc.shared_object("libcryptsetup.so.12", {cc.made("libc.so.6")}, {},
                       token_dir.empty() ? "" : testing::c_string_source(token_dir)));
  put("usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-257.so",
      cc.shared_object("libsystemd-shared-257.so", {cc.made("libc.so.6")}, {}, testing::dlopen_note_source(notes)));
  const std::string plugin =
      cc.shared_object("libcryptsetup-token-systemd-tpm2.so", {cc.made("libsystemd-shared-257.so"), cc.made("libcryptsetup.so.12")},
                       {"-Wl,-rpath,/usr/lib/x86_64-linux-gnu/systemd", "-Wl,--enable-new-dtags"});
  for (const auto& dir : plugin_dirs) put(dir.substr(1) + "/libcryptsetup-token-systemd-tpm2.so", plugin);
  for (const char* name : {"libtss2-esys.so.0", "libtss2-mu.so.0", "libtss2-rc.so.0", "libtss2-tctildr.so.0",
                           "libtss2-tcti-device.so.0", "libkmod.so.2", "libreq.so.1"}) {
    put(lib + name, cc.shared_object(name, {cc.made("libc.so.6")}));
  }
}

// The plugin is taken where the host's libcryptsetup looks for it: the token directory it names
// as a string of its own (Debian 13's below /usr, Debian 12's below /lib, each a directory of its
// own in the image), else the first token directory that has it, as before libraries named one.
TEST(LuksTokenFiles, PluginWhereTheHostsLibcryptsetupLooks) {
  const std::string usr = "/usr/lib/x86_64-linux-gnu/cryptsetup";
  const std::string lib = "/lib/x86_64-linux-gnu/cryptsetup";
  const struct Case {
    std::string_view name;
    bool merged;
    std::string names;  // the token directory libcryptsetup names
    std::vector<std::string> plugin_dirs;
    std::string want;  // the plugin's path, or the error
  } cases[] = {
      {"Debian 13: merged, /usr named", true, usr, {usr}, usr},
      {"Debian 12: merged, /lib named", true, lib, {usr}, lib},
      {"not merged, /lib named, the plugin in both", false, lib, {lib, usr}, lib},
      {"not merged, /usr named, the plugin in both", false, usr, {lib, usr}, usr},
      {"a longer string names no directory", false, usr + "2", {lib, usr}, lib},
      {"nothing named: the first that has it", false, "", {usr}, usr},
      {"not merged, /usr named, the plugin only below /lib", false, usr, {lib},
       "LUKS token tpm2 needs libcryptsetup-token-systemd-tpm2.so in /usr/lib/x86_64-linux-gnu/cryptsetup, where the "
       "host's libcryptsetup.so.12 looks for token plugins, and the host has none there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempTree t;
    lay_token_libraries(t, c.merged, c.names, c.plugin_dirs);
    const auto files = token_host_files(HostRoot(t.root()), LuksToken::Tpm2);
    if (!c.want.starts_with('/')) {
      EXPECT_EQ(error_chain(files), c.want);
      continue;
    }
    ASSERT_OK(files);
    EXPECT_EQ(files->front(), c.want + "/libcryptsetup-token-systemd-tpm2.so");
  }
}

// With dlopen notes in the plugin's closure, its libraries are those the notes name for the
// token's feature (at any priority) and those a note requires, the first alternative the host
// has; then what the TSS2 stack opens itself. Without notes, the fixed list.
TEST(LuksTokenFiles, RunTimeLibrariesFromTheDlopenNotes) {
  const std::string tpm = R"([{"feature":"tpm","priority":"suggested","soname":["libtss2-esys.so.0"]}])";
  const std::string tpm_rc_mu =
      R"([{"feature":"tpm","priority":"suggested","soname":["libtss2-rc.so.0"]},)"
      R"({"feature":"tpm","soname":["libtss2-mu.so.0"]}])";
  const std::string kmod = R"([{"feature":"kmod","priority":"recommended","soname":["libkmod.so.2"]}])";
  const std::string fido2 = R"([{"feature":"fido2","priority":"suggested","soname":["libfido2.so.1"]}])";
  const std::string required = R"([{"feature":"req","priority":"required","soname":["libreq.so.2","libreq.so.1"]}])";
  const std::string lib = "/usr/lib/x86_64-linux-gnu/";
  const std::string plugin = "/usr/lib/x86_64-linux-gnu/cryptsetup/libcryptsetup-token-systemd-tpm2.so";
  const struct Case {
    std::string_view name;
    std::vector<std::string> notes;
    std::vector<std::string> want;  // or the error alone
  } cases[] = {
      {"noted: tpm at any priority, required ones, not kmod or fido2",
       {kmod, tpm, fido2, required, tpm_rc_mu},
       {plugin, lib + "libtss2-esys.so.0", lib + "libreq.so.1", lib + "libtss2-rc.so.0", lib + "libtss2-mu.so.0",
        lib + "libtss2-tctildr.so.0", lib + "libtss2-tcti-device.so.0"}},
      {"notes of other features alone: the fixed list",
       {kmod, fido2},
       {plugin, lib + "libtss2-esys.so.0", lib + "libtss2-rc.so.0", lib + "libtss2-mu.so.0",
        lib + "libtss2-tctildr.so.0", lib + "libtss2-tcti-device.so.0"}},
      {"no notes, as systemd 252",
       {},
       {plugin, lib + "libtss2-esys.so.0", lib + "libtss2-rc.so.0", lib + "libtss2-mu.so.0",
        lib + "libtss2-tctildr.so.0", lib + "libtss2-tcti-device.so.0"}},
      {"a noted library the host lacks",
       {R"([{"feature":"tpm","soname":["libtss2-esys.so.1","libtss2-esys.so.2"]}])"},
       {"LUKS token tpm2 needs libtss2-esys.so.1 or libtss2-esys.so.2 (named in the dlopen notes of "
        "/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-257.so), which the host has in none of "
        "/lib/x86_64-linux-gnu, /usr/lib/x86_64-linux-gnu, /lib64, /usr/lib64, /lib, /usr/lib"}},
      {"a note that is not as systemd writes them",
       {R"([{"feature":"tpm","soname":["../libtss2-esys.so.0"]}])"},
       {"LUKS token tpm2: cannot read the dlopen notes of /usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-257.so: "
        "in its .note.dlopen section: a dlopen note entry with the soname \"../libtss2-esys.so.0\", which is no "
        "library's file name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempTree t;
    lay_token_libraries(t, true, "/usr/lib/x86_64-linux-gnu/cryptsetup", {"/usr/lib/x86_64-linux-gnu/cryptsetup"},
                        c.notes);
    const auto files = token_host_files(HostRoot(t.root()), LuksToken::Tpm2);
    if (c.want.size() == 1) {
      EXPECT_EQ(error_chain(files), c.want.front());
      continue;
    }
    ASSERT_OK(files);
    // A merged host's libraries are found through /lib, the loader's first directory.
    std::vector<std::string> want = c.want;
    for (auto& path : want) {
      if (path != plugin) path = path.substr(4);
    }
    EXPECT_EQ(*files, want);
  }
}

}  // namespace
}  // namespace tovrel
