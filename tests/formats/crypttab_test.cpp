/*
 * Checks how crypttab text becomes the flags for cryptsetup. split_crypttab cuts the text into
 * entries with their fields and line numbers, and describe_crypttab_line words an entry for
 * messages. The options field of an entry then goes through parse_crypttab_options, whose result
 * holds the tries, the unsupported and the unknown options, and from which cryptsetup_open_flags
 * makes the command's flags.
 */
#include "formats/crypttab.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitCrypttab, FieldsAndLineNumbers) {
  const auto lines = split_crypttab(
      "# <name> <device> <key> <options>\n"
      "cryptroot UUID=0123-aa none luks,discard\r\n"
      "\n"
      "\tswap  /dev/sdb2\t/dev/urandom   swap,cipher=aes-xts-plain64 trailing\n"
      "   \n"
      "lonely\n"
      "#cryptold UUID=dead none luks\n"
      "last /dev/md0");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].number, 2u);
  // The carriage return of a DOS line ending is not part of the text.
  EXPECT_EQ(lines[0].text, "cryptroot UUID=0123-aa none luks,discard");
  EXPECT_EQ(describe_crypttab_line(lines[0]), "line 2 (cryptroot UUID=0123-aa none luks,discard)");
  EXPECT_EQ(lines[1].number, 4u);
  // Runs of tabs and spaces separate fields, and a fifth word such as "trailing" is ignored.
  EXPECT_EQ((Strings{lines[1].name, lines[1].device, lines[1].key, lines[1].options}),
            (Strings{"swap", "/dev/sdb2", "/dev/urandom", "swap,cipher=aes-xts-plain64"}));
  // An entry with too few fields is kept.
  EXPECT_EQ(describe_crypttab_line(lines[2]), "line 6 (lonely)");
  EXPECT_EQ(lines[3].number, 8u);
  EXPECT_EQ(describe_crypttab_line(lines[3]), "line 8 (last /dev/md0)");
}

// What each option makes of cryptsetup open, and what the image cannot do.
TEST(CrypttabOptions, FlagsTriesAndWhatTheImageCannotDo) {
  // Members left out of a case expect the defaults: 3 tries and no complaints. When an option is
  // repeated the last one wins, so tries=5,tries=1 gives 1. A value that is empty, has trailing
  // letters or is too large is reported, and the 3 stays.
  const struct Case {
    std::string_view options;
    Strings flags;
    int tries = 3;
    Strings unsupported = {};
    Strings unknown = {};
  } cases[] = {
      {"", {}},
      {"luks", {}},
      {"luks,discard", {"--allow-discards"}},
      {"discard,readonly,same-cpu-crypt,submit-from-crypt-cpus,no-read-workqueue,no-write-workqueue",
       {"--allow-discards", "--readonly", "--perf-same_cpu_crypt", "--perf-submit_from_crypt_cpus",
        "--perf-no_read_workqueue", "--perf-no_write_workqueue"}},
      {"read-only", {"--readonly"}},
      {"tries=0", {}, 0},
      {"tries=5,tries=1", {}, 1},
      {"tries=", {}, 3, {"tries=: not a number of tries"}},
      {"tries=2x", {}, 3, {"tries=2x: not a number of tries"}},
      {"tries=99999999999", {}, 3, {"tries=99999999999: not a number of tries"}},
      // The real root's own, or for plain devices only: nothing to do here, and no word.
      {"noauto,nofail,_netdev,initramfs,x-systemd.device-timeout=10s,timeout=30,cipher=aes,hash=sha256,size=256",
       {}},
      {"keyscript=/lib/cryptsetup/scripts/decrypt_keyctl", {}, 3,
       {"keyscript= runs a program for the key, which the image does not carry"}},
      {"header=/boot/h.img", {}, 3, {"header= names a detached LUKS header, which the image does not carry"}},
      {"plain", {}, 3, {"plain dm-crypt: the image opens LUKS devices only"}},
      {"tcrypt,veracrypt", {}, 3,
       {"tcrypt (TrueCrypt): the image opens LUKS devices only", "veracrypt: the image opens LUKS devices only"}},
      {"bitlk", {}, 3, {"bitlk (BitLocker): the image opens LUKS devices only"}},
      {"swap", {}, 3, {"swap makes a swap area with a random key at each boot, which the image does not do"}},
      {"tmp=ext4", {}, 3, {"tmp makes a file system with a random key at each boot, which the image does not do"}},
      // Near misses of known names are unknown, not taken for them.
      {"discards,Discard,readonly=1,luks2", {}, 3, {}, {"discards", "Discard", "readonly=1", "luks2"}},
      {"discard,,", {"--allow-discards"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options));
    const auto options = parse_crypttab_options(c.options);
    EXPECT_EQ(cryptsetup_open_flags(options), c.flags);
    EXPECT_EQ(options.tries, c.tries);
    // Messages are compared in the order of the options, so tcrypt comes before veracrypt.
    EXPECT_EQ(options.unsupported, c.unsupported);
    EXPECT_EQ(options.unknown, c.unknown);
  }
}

}  // namespace
}  // namespace tovrel::init
