#include "init/luks_keys.h"

#include <gtest/gtest.h>

#include "init/storage_options.h"

namespace tovrel::init {
namespace {

// "<file>" for a key in the image, "<file> on <device>" for one on a key device.
std::optional<std::string> describe(const std::optional<LuksKey>& key) {
  // An absent key stays std::nullopt, so a refused text can't be mistaken for a key with an empty
  // name.
  if (!key) return std::nullopt;
  return key->device ? key->file + " on " + key->device->text : key->file;
}

// The first colon ends the file path and later ones belong to the device:
// "/root.key:LABEL=usb:stick" gives /root.key and LABEL=usb:stick. The path must begin with a
// slash and name something after it, so "/" is refused with or without a device.
TEST(ParseLuksKey, Table) {
  const struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"/etc/keys/root.key", "/etc/keys/root.key"},
      {"/keys/root.key:UUID=4f1c-22", "/keys/root.key on UUID=4f1c-22"},
      {"/root.key:LABEL=usb:stick", "/root.key on LABEL=usb:stick"},
      {"/root.key:/dev/sdb1", "/root.key on /dev/sdb1"},
      {"/root.key:PARTUUID=77", "/root.key on PARTUUID=77"},
      // Near misses: no absolute path, no device after the colon, no file at all.
      {"root.key", std::nullopt},
      {"", std::nullopt},
      {"/root.key:", std::nullopt},
      {"/", std::nullopt},
      {"/:LABEL=usb", std::nullopt},
      {"UUID=4f1c-22:/root.key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(describe(parse_luks_key(c.text)), c.want);
    if (const auto key = parse_luks_key(c.text)) {
      // An accepted key also keeps its text whole, device part included.
      EXPECT_EQ(key->text, c.text);
    }
  }
}

TEST(ParseLuksKey, RepeatedOnTheCommandLineInOrder) {
  // Four mentions give two keys and one warning: the relative c.key is refused aloud, while the
  // bare rd.luks.key is passed over in silence.
  const auto options = parse_storage_options(
      "root=/dev/mapper/root rd.luks.key=/etc/a.key rd.luks.key=/b.key:LABEL=keys rd.luks.key=c.key rd.luks.key");
  // Must be an ASSERT, as the next lines index both elements.
  ASSERT_EQ(options.luks_keys.size(), 2u);
  EXPECT_EQ(describe(options.luks_keys[0]), "/etc/a.key");
  EXPECT_EQ(describe(options.luks_keys[1]), "/b.key on LABEL=keys");
  EXPECT_EQ(options.warnings,
            std::vector<std::string>{"ignoring rd.luks.key=c.key: not <absolute key file path>[:<key device>]"});
}

TEST(CrypttabKeyFor, TheLineOfTheDevice) {
  // The rows match the device in three ways: by the path /dev/vda, by the second field as UUID and
  // by the last as partition UUID. The UUID is lower case here and upper case in the first row, so
  // case must not count.
  const ProbeResult found{"crypto_LUKS", "ae2490a9-86be-4745-bac6-4b86bb685622", "", "0d5e7a8c"};
  const struct Case {
    std::string_view name;
    std::string crypttab;
    std::optional<std::string> want;
  } cases[] = {
      {"by UUID", "root UUID=AE2490A9-86BE-4745-BAC6-4B86BB685622 /etc/keys/root.key luks\n", "/etc/keys/root.key"},
      {"by path, tabs", "root\t/dev/vda\t/etc/keys/root.key\tluks,discard\n", "/etc/keys/root.key"},
      {"by a by-partuuid link", "root /dev/disk/by-partuuid/0d5e7a8c /k luks\n", "/k"},
      {"on a key device", "root /dev/vda /root.key:LABEL=usbkey luks\n", "/root.key on LABEL=usbkey"},
      {"the first line that names it", "a /dev/vda /first.key\nb /dev/vda /second.key\n", "/first.key"},
      {"another device's key", "other /dev/vdb /etc/keys/other.key luks\n", std::nullopt},
      {"none", "root /dev/vda none luks\n", std::nullopt},
      {"dash", "root /dev/vda - luks\n", std::nullopt},
      {"no key field", "root /dev/vda\n", std::nullopt},
      {"a random source", "root /dev/vda /dev/urandom swap\n", std::nullopt},
      {"a relative path", "root /dev/vda keys/root.key luks\n", std::nullopt},
      {"commented out", "# root /dev/vda /etc/keys/root.key\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A line that matches but names no usable key gives nothing: none, a dash, a missing field,
    // /dev/urandom and a relative path all end as std::nullopt.
    EXPECT_EQ(describe(crypttab_key_for(c.crypttab, "/dev/vda", found)), c.want);
  }
}

TEST(CrypttabTokensFor, OptionsOfTheDevicesLine) {
  const ProbeResult found{"crypto_LUKS", "ae2490a9-86be-4745-bac6-4b86bb685622", "", ""};
  // Hides the describe() for keys above. A PIN option has three states: "+pin" for on, "-pin" for
  // off, and nothing if the line doesn't settle it.
  const auto describe = [](const CrypttabTokens& t) {
    const auto pin = [](const std::optional<bool>& p) { return p ? (*p ? "+pin" : "-pin") : ""; };
    return std::string(t.tpm2 ? "tpm2" : "") + pin(t.tpm2_pin) + (t.fido2 ? " fido2" : "") + pin(t.fido2_pin);
  };
  // An unknown word such as maybe leaves the PIN unset, which differs from turning it off: "tpm2",
  // not "tpm2-pin". An empty tpm2-device= asks for no token.
  const struct Case {
    std::string_view name;
    std::string crypttab;
    std::string want;
  } cases[] = {
      {"tpm2-device=auto", "root /dev/vda none luks,tpm2-device=auto,discard\n", "tpm2"},
      {"a device path, with a PIN", "root /dev/vda - tpm2-device=/dev/tpmrm0,tpm2-pin=yes\n", "tpm2+pin"},
      {"the PIN turned off", "root /dev/vda none tpm2-device=auto,tpm2-pin=false\n", "tpm2-pin"},
      {"a PIN alone asks for no token", "root /dev/vda none tpm2-pin=1\n", "+pin"},
      {"fido2", "root /dev/vda none fido2-device=auto,fido2-pin=no\n", " fido2-pin"},
      {"an empty device", "root /dev/vda none tpm2-device=\n", ""},
      {"an unknown PIN word", "root /dev/vda none tpm2-device=auto,tpm2-pin=maybe\n", "tpm2"},
      {"another device's line", "other /dev/vdb none tpm2-device=auto\nroot /dev/vda none luks\n", ""},
      {"no options field", "root /dev/vda none\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(crypttab_tokens_for(c.crypttab, "/dev/vda", found)), c.want);
  }
}

}  // namespace
}  // namespace tovrel::init
