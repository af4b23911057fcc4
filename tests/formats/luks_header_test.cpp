/*
 * Checks which systemd TPM2 and FIDO2 tokens are found in a LUKS2 header, and whether they ask for
 * a PIN. The first test builds headers by hand with header, so that it can bend the version, size,
 * length and JSON one at a time; the second reads headers that cryptsetup wrote. Both pass the
 * bytes to luks2_tokens and compare the text that describe makes of the result.
 */
#include "formats/luks_header.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using tovrel::testing::TempTree;

// A LUKS2 header of `size` bytes (as its field says) with `json` as its JSON area.
std::string header(const std::string& json, uint64_t size = 16384, int version = 2) {
  // The version follows the six magic bytes as two bytes, high byte first.
  std::string bytes(std::string_view("LUKS\xba\xbe", 6));
  bytes += static_cast<char>(version >> 8);
  bytes += static_cast<char>(version & 0xff);
  // The size is eight bytes, highest first, and ends at byte 16: 16384 is 0x4000, so six zero
  // bytes, 0x40 and 0x00.
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((size >> shift) & 0xff);
  bytes.resize(kLuks2JsonOffset, '\0');
  bytes += json;
  // Pads to the stated size, but with at least one NUL after the JSON. A size smaller than the
  // text does not cut it, so the "size too small" case fails for its field and not for missing
  // bytes.
  bytes.resize(std::max<size_t>(bytes.size() + 1, size), '\0');
  return bytes;
}

// No token gives an empty string, and fido2 carries a leading space even when it stands alone,
// which is why the cases expect " fido2+pin".
std::string describe(const Result<Luks2Tokens>& r) {
  if (!r) return "error: " + r.error().chain();
  const Luks2Tokens& t = *r;
  return std::string(t.tpm2 ? "tpm2" : "") + (t.tpm2_pin ? "+pin" : "") + (t.fido2 ? " fido2" : "") +
         (t.fido2_pin ? "+pin" : "");
}

TEST(Luks2Tokens, MadeUpHeaders) {
  const std::string tpm2 = R"({"type":"systemd-tpm2","keyslots":["1"],"tpm2-pcrs":[7],"tpm2-pin":false})";
  const std::string tpm2_pin = R"({"type":"systemd-tpm2","keyslots":["2"],"tpm2-pin":true})";
  const std::string fido2 = R"({"type":"systemd-fido2","keyslots":["3"],"fido2-clientPin-required":true})";
  // Puts the given text between the braces of the tokens object, so a case can repeat a number or
  // add broken JSON.
  const auto with_tokens = [](const std::string& tokens) {
    return R"({"keyslots":{"0":{"type":"luks2"}},"tokens":{)" + tokens + R"(},"config":{"json_size":"12288"}})";
  };
  // Two outcomes must stay apart. Data that is not LUKS2, or whose JSON does not parse, has no
  // tokens and is no error. A LUKS2 header with a size the format lacks, with bytes missing or
  // with JSON nested too deep is an error. The cuts are one byte short of what is needed: 15 of
  // the 16 bytes up to the end of the size field, and 16383 of 16384. 20480 lies within the bounds
  // but is no power of two.
  const struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"no token", header(with_tokens("")), ""},
      {"tpm2", header(with_tokens("\"0\":" + tpm2)), "tpm2"},
      {"tpm2 with a PIN beside one without", header(with_tokens("\"0\":" + tpm2 + ",\"1\":" + tpm2_pin)), "tpm2+pin"},
      {"fido2 with its PIN", header(with_tokens("\"0\":" + fido2)), " fido2+pin"},
      {"formatted with white space",
       header("{\n  \"tokens\": {\n    \"0\": { \"type\": \"systemd-tpm2\", \"tpm2-pin\": true }\n  }\n}"), "tpm2+pin"},
      // One token's PIN does not go to another kind's.
      {"fido2 without a PIN and tpm2", header(with_tokens("\"0\":" + tpm2 + R"(,"1":{"type":"systemd-fido2"})")),
       "tpm2 fido2"},
      // Repeated keys: the last counts, as when the text is read whole.
      {"a token number given twice", header(with_tokens("\"0\":" + tpm2 + ",\"0\":" + fido2)), " fido2+pin"},
      {"a token replaced by no object", header(with_tokens("\"0\":" + tpm2 + ",\"0\":[" + tpm2 + "]")), ""},
      {"a second tokens object", header(R"({"tokens":{"0":)" + tpm2 + R"(},"tokens":{"1":)" + fido2 + "}}"),
       " fido2+pin"},
      {"a type that is no string", header(with_tokens(R"("0":{"type":"systemd-tpm2","type":7})")), ""},
      {"a PIN flag that is no boolean", header(with_tokens(R"("0":{"type":"systemd-tpm2","tpm2-pin":"true"})")),
       "tpm2"},
      {"a token nested in a token", header(with_tokens(R"("0":{"type":"x","inner":)" + tpm2 + "}")), ""},
      // Near misses: another version, a size out of bounds, text past the JSON's NUL, cut short.
      {"LUKS1", header(with_tokens("\"0\":" + tpm2), 16384, 1), ""},
      {"not LUKS", std::string(16384, 'x'), ""},
      {"after the NUL", header(with_tokens("") + std::string(1, '\0') + tpm2), ""},
      {"JSON that does not parse", header(with_tokens("\"0\":" + tpm2) + ","), ""},
      {"the largest size", header(with_tokens("\"0\":" + tpm2), 4u << 20), "tpm2"},
      {"size too small", header(with_tokens("\"0\":" + tpm2), 4096),
       "error: the LUKS2 header gives its size as 4096 bytes, which is none of the format's (16 KiB to 4 MiB, a power "
       "of two)"},
      {"size too large", header(with_tokens("\"0\":" + tpm2), 8u << 20),
       "error: the LUKS2 header gives its size as 8388608 bytes, which is none of the format's (16 KiB to 4 MiB, a "
       "power of two)"},
      {"size no power of two", header(with_tokens("\"0\":" + tpm2), 20480),
       "error: the LUKS2 header gives its size as 20480 bytes, which is none of the format's (16 KiB to 4 MiB, a "
       "power of two)"},
      {"cut short in the binary header", header(with_tokens("\"0\":" + tpm2)).substr(0, 15),
       "error: the LUKS2 header is cut short"},
      {"cut short in the JSON area", header(with_tokens("\"0\":" + tpm2)).substr(0, 16383),
       "error: the LUKS2 header is cut short"},
      // Nesting as deep as allowed (the whole object, its tokens and 30 arrays), and one deeper.
      {"nested 32 deep", header(with_tokens("\"0\":" + tpm2 + ",\"9\":" + std::string(30, '[') + std::string(30, ']'))),
       "tpm2"},
      {"nested 33 deep", header(with_tokens("\"0\":" + tpm2 + ",\"9\":" + std::string(31, '[') + std::string(31, ']'))),
       "error: the LUKS2 header's JSON nests deeper than 32 levels"},
      {"brackets in a string are no nesting",
       header(with_tokens("\"0\":" + tpm2 + ",\"9\":\"" + std::string(100, '[') + "\\\"{\"")), "tpm2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(luks2_tokens(c.bytes)), c.want);
  }
}

// Headers that cryptsetup wrote, with tokens it imported as systemd-cryptenroll writes them.
TEST(Luks2Tokens, HeadersCryptsetupWrote) {
  TempTree t;
  const auto disk = t.path("disk.img");
  const auto run = [](const std::vector<std::string>& argv) {
    const auto r = testing::run_command(argv);
    // A failure ends this lambda only, so the test itself carries on.
    ASSERT_EQ(r.status, 0) << argv[1] << ": " << r.out << r.err;
  };
  run({"truncate", "-s", "20M", disk.string()});
  const auto pass = t.write("pass", "passphrase");
  // The forced low iteration count spares cryptsetup its benchmark and keeps the test quick.
  run({"cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2", "--pbkdf", "pbkdf2", "--pbkdf-force-iterations",
       "1000", "--key-file", pass.string(), disk.string()});
  // Reads the disk again at each call, so that a token imported in between is seen. At least 16
  // bytes are passed on, which covers the size field, whatever size is found.
  const auto read_header = [&] {
    const std::string bytes = testing::read_file(disk);
    return bytes.substr(0, std::max<size_t>(luks2_header_size(bytes), 16));
  };
  EXPECT_EQ(describe(luks2_tokens(read_header())), "");
  // The format's largest header, as cryptsetup makes it.
  const auto large = t.path("large.img");
  run({"truncate", "-s", "20M", large.string()});
  run({"cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2", "--pbkdf", "pbkdf2", "--pbkdf-force-iterations",
       "1000", "--luks2-metadata-size", "4m", "--key-file", pass.string(), large.string()});
  const std::string bytes = testing::read_file(large);
  // The field must give 4194304 bytes, the upper bound that the made-up headers test too.
  EXPECT_EQ(luks2_header_size(bytes), 4u << 20);
  EXPECT_EQ(describe(luks2_tokens(bytes.substr(0, 4u << 20))), "");
  // The token names keyslot 0, the one luksFormat filled. The members besides type and tpm2-pin
  // show that the reader passes over what it does not need.
  const auto token = t.write("token.json", R"({"type":"systemd-tpm2","keyslots":["0"],"tpm2-blob":"AAAA",)"
                                            R"("tpm2-pcrs":[7],"tpm2-pcr-bank":"sha256","tpm2-primary-alg":"ecc",)"
                                            R"("tpm2-policy-hash":"00","tpm2-pin":true})");
  run({"cryptsetup", "token", "import", "--json-file", token.string(), disk.string()});
  // The import has rewritten the header, so it is read afresh.
  EXPECT_EQ(describe(luks2_tokens(read_header())), "tpm2+pin");
}

}  // namespace
}  // namespace tovrel::init
