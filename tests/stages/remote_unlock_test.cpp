/*
 * Checks two text functions of remote unlocking, without a host or an archive.
 * image_authorized_keys turns an authorized_keys text into the one for the image: each key line
 * gets the forced options in front, comments and blank lines go, and a line it cannot accept ends
 * in an error that names the file and line. host_key_fingerprint picks the SHA256 fingerprint out
 * of dropbearkey's output.
 */
#include "stages/remote_unlock.h"

#include <gtest/gtest.h>

#include "support/result.h"

namespace tovrel {
namespace {

// Held as a std::string so that the expected lines can be put together with +.
const std::string kForced = std::string(kForcedKeyOptions);
constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO6BW8WPf4Su289tAoS9t94jP8GCgbA4qRogEVliprbA";

// Each key keeps its own options after the forced ones; quotes hold spaces and commas.
TEST(ImageAuthorizedKeys, EveryKeyRunsTheUnlockProgram) {
  const std::string key(kKey);
  const struct Case {
    std::string name, text, image, error = "";
  } cases[] = {
      {"a key with a comment", key + " admin@laptop\n", kForced + " " + key + " admin@laptop\n"},
      {"comments, blank lines and CR LF", "# admins\n\n  " + key + "\r\n", kForced + " " + key + "\n"},
      {"its own options", "from=\"10.0.0.0/8,192.168.1.1\",no-pty " + key + "\n",
       kForced + ",from=\"10.0.0.0/8,192.168.1.1\",no-pty " + key + "\n"},
      {"a quoted space", "environment=\"A=b c\" " + key + "\n", kForced + ",environment=\"A=b c\" " + key + "\n"},
      {"command= inside a quoted value is no command=", "environment=\"X=command=y\" " + key + "\n",
       kForced + ",environment=\"X=command=y\" " + key + "\n"},
      {"two keys", "ecdsa-sha2-nistp256 AAAAE2 a\nssh-rsa AAAAB3 b\n",
       kForced + " ecdsa-sha2-nistp256 AAAAE2 a\n" + kForced + " ssh-rsa AAAAB3 b\n"},
      {"command=", "no-pty,Command=\"/bin/sh\" " + key + "\n", "",
       "ssh-authorized-keys file keys, line 1: sets command=, which the image sets to the unlock program itself"},
      {"a type without its key", "# x\nssh-ed25519\n", "",
       "ssh-authorized-keys file keys, line 2: no key dropbear can read (expected [options] <type> <base64 key> [comment])"},
      {"an unknown type", "ssh-foo AAAA\n", "",
       "ssh-authorized-keys file keys, line 1: no key dropbear can read (expected [options] <type> <base64 key> [comment])"},
      {"nothing", "", "", "ssh-authorized-keys file keys holds no key: no key could log in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument only gives the file its name in messages.
    const auto image = image_authorized_keys(c.text, "keys");
    // A failed result holds no text to compare, so an error case ends here.
    if (!c.error.empty()) {
      EXPECT_EQ(error_chain(image), c.error);
      continue;
    }
    ASSERT_OK(image);
    EXPECT_EQ(*image, c.image);
  }
}

TEST(HostKeyFingerprint, FromWhatDropbearkeyPrints) {
  EXPECT_EQ(host_key_fingerprint("Public key portion is:\nssh-ed25519 AAAA root@vm\n"
                                 "Fingerprint: SHA256:ha2Mw0z5Y60Zcoxt2YIv8O8QH0mcofALl4D+u7BlufY\n"),
            "SHA256:ha2Mw0z5Y60Zcoxt2YIv8O8QH0mcofALl4D+u7BlufY");
  // A fingerprint line in another form than SHA256 gives no value, like empty output.
  EXPECT_EQ(host_key_fingerprint("Fingerprint: md5 12:34\n"), std::nullopt);
  EXPECT_EQ(host_key_fingerprint(""), std::nullopt);
}

}  // namespace
}  // namespace tovrel
