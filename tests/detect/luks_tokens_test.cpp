#include "detect/luks_tokens.h"

#include <gtest/gtest.h>

#include "init/luks_header.h"
#include "stages/storage_setup.h"
#include "support/archive_listing.h"
#include "support/elf_fixtures.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// A LUKS2 header whose JSON area holds `tokens` as its "tokens" section.
std::string luks2_header(const std::string& tokens) {
  std::string bytes("LUKS\xba\xbe\x00\x02", 8);
  bytes += std::string("\0\0\0\0\0\0\x40\x00", 8);  // 16384
  bytes.resize(init::kLuks2JsonOffset, '\0');
  bytes += R"({"keyslots":{},"tokens":{)" + tokens + "}}";
  bytes.resize(16384, '\0');
  return bytes;
}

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
  static const auto files = [] {
    testing::ElfCompiler cc;
    std::map<std::string, std::string> f;
    const std::string lib = "usr/lib/x86_64-linux-gnu/";
    f["lib64/ld-linux-x86-64.so.2"] = cc.shared_object("ld-linux-x86-64.so.2");
    f[lib + "libc.so.6"] = cc.shared_object("libc.so.6");
    f[lib + "libcrypto.so.3"] = cc.shared_object("libcrypto.so.3", {cc.made("libc.so.6")});
    f[lib + "systemd/libsystemd-shared-252.so"] = cc.shared_object("libsystemd-shared-252.so", {cc.made("libc.so.6")});
    f[lib + "cryptsetup/libcryptsetup-token-systemd-tpm2.so"] =
        cc.shared_object("libcryptsetup-token-systemd-tpm2.so", {cc.made("libsystemd-shared-252.so")},
                         {"-Wl,-rpath,/usr/lib/x86_64-linux-gnu/systemd", "-Wl,--enable-new-dtags"});
    for (const char* name : {"libtss2-mu.so.0", "libtss2-rc.so.0", "libtss2-tctildr.so.0", "libtss2-tcti-device.so.0"}) {
      f[lib + name] = cc.shared_object(name, {cc.made("libc.so.6")});
    }
    f[lib + "libtss2-esys.so.0"] = cc.shared_object("libtss2-esys.so.0", {cc.made("libcrypto.so.3"), cc.made("libc.so.6")});
    f["usr/sbin/cryptsetup"] = cc.program("/lib64/ld-linux-x86-64.so.2", {cc.made("libc.so.6")});
    return f;
  }();
  t.symlink("lib", "usr/lib");  // merged /usr, as on Debian 12
  for (const auto& [path, bytes] : files) t.write(path, bytes, 0755);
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
    ASSERT_OK(StorageSetupModule().apply(config, archive));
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
  EXPECT_EQ(error_chain(StorageSetupModule().apply(config, archive)),
            "LUKS token fido2 needs libcryptsetup-token-systemd-fido2.so, which the host has in none of "
            "/lib/x86_64-linux-gnu/cryptsetup, /usr/lib/x86_64-linux-gnu/cryptsetup, /usr/lib64/cryptsetup, "
            "/usr/lib/cryptsetup");
  host.write("usr/lib/x86_64-linux-gnu/cryptsetup/libcryptsetup-token-systemd-fido2.so", "");
  EXPECT_EQ(error_chain(StorageSetupModule().apply(config, archive)),
            "LUKS token fido2 needs libfido2.so.1, which the host has in none of /lib/x86_64-linux-gnu, "
            "/usr/lib/x86_64-linux-gnu, /lib64, /usr/lib64, /lib, /usr/lib");
}

}  // namespace
}  // namespace tovrel
