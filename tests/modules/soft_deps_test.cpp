#include "modules/soft_deps.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

constexpr std::string_view kSoftdep =
    "# Soft dependencies extracted from modules themselves.\n"
    "softdep ext4 pre: crypto-crc32c\n"
    "softdep cifs gcm\n"  // no pre: or post: -- loads nothing
    "softdep ipmi-msghandler post: ipmi_devintf\n"
    "softdep a pre: b c post: d\n"
    "softdep a pre: e\n"
    "softdep\n"
    "softdep lonely\n";

constexpr std::string_view kAliases =
    "alias crypto-crc32c-intel crc32c_intel\n"
    "alias crypto-crc32c crc32c_intel\n"
    "alias crypto-crc32c crc32c-generic\n"
    "alias usb:v13FDp3940d0[0-2]*dc*dsc*dp*ic*isc*ip*in* uas\n"
    "alias usb:v13FDp3940d0[0-2]*dc*dsc*dp*ic*isc*ip*in* usb_storage\n"
    "alias platform:idma64 idma64\n"
    "alias crc32c crc32c_intel\n"
    "malformed line\n";

constexpr std::string_view kModinfo = std::string_view(
    "zbud.alias=zpool-zbud\0debugfs.alias=fs-debugfs\0ext4.license=GPL\0", 62);

TEST(SoftDepIndex, PreAndPostListsByNormalisedName) {
  const auto index = SoftDepIndex::parse(kSoftdep, kAliases, kModinfo);
  struct Case {
    std::string module;
    std::vector<std::string> pre, post;
  };
  const Case cases[] = {
      {"ext4", {"crypto-crc32c"}, {}},
      {"cifs", {}, {}},
      {"ipmi_msghandler", {}, {"ipmi_devintf"}},
      {"a", {"b", "c", "e"}, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const SoftDep* dep = index.find(c.module);
    ASSERT_NE(dep, nullptr);
    EXPECT_EQ(dep->pre, c.pre);
    EXPECT_EQ(dep->post, c.post);
  }
  EXPECT_EQ(index.find("ipmi-msghandler"), nullptr);  // callers pass normalised names
  EXPECT_EQ(index.find("xfs"), nullptr);
}

TEST(SoftDepIndex, AliasProviders) {
  const auto index = SoftDepIndex::parse(kSoftdep, kAliases, kModinfo);
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"crypto-crc32c", {"crc32c_intel", "crc32c_generic"}},
      {"crypto_crc32c", {"crc32c_intel", "crc32c_generic"}},
      {"crc32c", {"crc32c_intel"}},
      {"usb:v13FDp3940d01xxdcdscdpiciscipin", {"uas", "usb_storage"}},
      {"usb:v13FDp3940d03xxdcdscdpiciscipin", {}},  // outside the bracket range
      {"platform:idma64", {"idma64"}},
      {"no-such-alias", {}},
  };
  for (const auto& [alias, want] : cases) {
    SCOPED_TRACE(std::string(alias));
    EXPECT_EQ(index.providers(alias), want);
  }
  EXPECT_TRUE(index.is_builtin_alias("fs-debugfs"));
  EXPECT_TRUE(index.is_builtin_alias("zpool_zbud"));
  EXPECT_FALSE(index.is_builtin_alias("crypto-crc32c"));
}

TEST(SoftDepIndex, LoadNeedsOnlyModulesSoftdep) {
  testing::TempTree t;
  t.mkdir("lib/modules/6.1");
  const HostRoot host(t.root());
  auto none = SoftDepIndex::load(host, "/lib/modules/6.1");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  t.write("lib/modules/6.1/modules.softdep", std::string(kSoftdep));
  auto loaded = SoftDepIndex::load(host, "/lib/modules/6.1");
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_NE((*loaded)->find("ext4"), nullptr);
  EXPECT_TRUE((*loaded)->providers("crypto-crc32c").empty());  // no modules.alias
}

}  // namespace
}  // namespace tovrel
