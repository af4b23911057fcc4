#include "modules/soft_deps.h"

#include "stages/kernel_modules.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using namespace std::string_view_literals;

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

// The records end in NUL characters, so the sv suffix is needed: a view made from the bare literal
// would stop at the first NUL and lose fs-debugfs.
constexpr std::string_view kModinfo = "zbud.alias=zpool-zbud\0debugfs.alias=fs-debugfs\0ext4.license=GPL\0"sv;

TEST(SoftDepIndex, PreAndPostListsByNormalisedName) {
  const auto index = SoftDepIndex::parse(kSoftdep, kAliases, kModinfo);
  struct Case {
    std::string module;
    std::vector<std::string> pre, post;
  };
  // The two lines for a add up, giving pre b, c, e and post d. cifs names gcm without pre: or
  // post:, yet it still has an entry, with both lists empty.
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
  // modules.alias holds glob patterns. In the usb request the 1 falls within [0-2], the first *
  // takes xx and the others take nothing; with 3 in that place neither usb pattern fits.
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
  // A missing modules.softdep is not an error: the Result succeeds and the optional inside it is
  // empty.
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

// kernel/ext4.ko needs jbd2; its soft dependencies reach an alias with two providers, a module with
// a dependency of its own, a built-in module and alias, a missing name and a cycle.
constexpr std::string_view kDep =
    "kernel/ext4.ko: kernel/jbd2.ko\n"
    "kernel/jbd2.ko:\n"
    "kernel/crc32c-intel.ko:\n"
    "kernel/crc32c_generic.ko: kernel/crypto_hash.ko\n"
    "kernel/crypto_hash.ko:\n"
    "kernel/post.ko:\n"
    "kernel/a.ko:\n"
    "kernel/b.ko:\n"
    "kernel/x.ko:\n"
    "kernel/y.ko:\n"
    "kernel/twin/dup.ko:\n"
    "kernel/other/dup.ko:\n";

// builtin-alias and built_in are satisfied by the kernel itself and so give neither a file nor a
// warning. a and b name each other under pre, x and y under post, and dup fits two files in kDep.
constexpr std::string_view kWalkSoftdep =
    "softdep ext4 pre: crypto-crc32c builtin-alias built_in post: post missing\n"
    "softdep jbd2 pre: missing\n"
    "softdep a pre: b\n"
    "softdep b pre: a\n"
    "softdep x post: y\n"
    "softdep y post: x\n"
    "softdep post pre: dup\n";

constexpr std::string_view kWalkAliases =
    "alias crypto-crc32c crc32c_intel\n"
    "alias crypto-crc32c crc32c_generic\n";

constexpr std::string_view kWalkModinfo = "zbud.alias=builtin-alias\0"sv;

TEST(SoftDepResolver, WalkOrder) {
  const auto graph = ModuleGraph::parse("/lib/modules/6.1.0", kDep, std::string_view("kernel/built_in.ko\n"));
  ASSERT_OK(graph);
  const auto index = SoftDepIndex::parse(kWalkSoftdep, kWalkAliases, kWalkModinfo);
  struct Case {
    std::vector<std::string> requests;
    std::vector<std::string> order;
    std::string diagnostics;
  };
  // jbd2 names missing as well, but only the warning for ext4 is expected. It stands before the
  // one for dup, although post is listed ahead of missing: ext4's names are looked up before
  // post's own soft dependencies.
  const std::string missing =
      "warning: skipping soft dependency 'missing' of module 'ext4' for kernel 6.1.0: not found in modules.dep or "
      "modules.alias\n";
  const std::string dup =
      "warning: skipping soft dependency 'dup' of module 'post' for kernel 6.1.0: module 'dup' is ambiguous, use a "
      "path: kernel/twin/dup.ko, kernel/other/dup.ko\n";
  // For a, pre b is taken first and finds a in progress, giving b, a; for x, post y follows it and
  // x is not added again.
  const Case cases[] = {
      // pre: both providers with their own dependencies, before the module's dependencies; post: after it.
      {{"ext4"},
       {"kernel/crc32c-intel.ko", "kernel/crypto_hash.ko", "kernel/crc32c_generic.ko", "kernel/jbd2.ko", "kernel/ext4.ko",
        "kernel/post.ko"},
       missing + dup},
      {{"a"}, {"kernel/b.ko", "kernel/a.ko"}, ""},
      {{"x"}, {"kernel/x.ko", "kernel/y.ko"}, ""},
      {{"crypto_hash", "x", "y"}, {"kernel/crypto_hash.ko", "kernel/x.ko", "kernel/y.ko"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requests));
    std::ostringstream diagnostics;
    SoftDepResolver resolver(*graph, index, diagnostics);
    const auto order = walk_requests(*graph, c.requests, &resolver);
    ASSERT_OK(order);
    EXPECT_EQ(*order, c.order);
    EXPECT_EQ(diagnostics.str(), c.diagnostics);
  }
}

// The stage follows soft dependencies only when depmod wrote modules.softdep; without it the image
// is what modules.dep alone gives.
TEST(KernelModulesModule, SoftDependenciesOnlyWithModulesSoftdep) {
  struct Case {
    bool with_softdep;
    std::string load;
  };
  const Case cases[] = {
      {false, "/lib/modules/6.1.0/kernel/jbd2.ko\n/lib/modules/6.1.0/kernel/ext4.ko\n"},
      {true,
       "/lib/modules/6.1.0/kernel/crc32c-intel.ko\n/lib/modules/6.1.0/kernel/crypto_hash.ko\n"
       "/lib/modules/6.1.0/kernel/crc32c_generic.ko\n/lib/modules/6.1.0/kernel/jbd2.ko\n"
       "/lib/modules/6.1.0/kernel/ext4.ko\n/lib/modules/6.1.0/kernel/post.ko\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_softdep);
    testing::TempTree t;
    t.write("lib/modules/6.1.0/modules.dep", std::string(kDep));
    t.write("lib/modules/6.1.0/modules.alias", std::string(kWalkAliases));
    t.write("lib/modules/6.1.0/modules.builtin", "kernel/built_in.ko\n");
    for (const char* module : {"ext4", "jbd2", "crc32c-intel", "crc32c_generic", "crypto_hash", "post"}) {
      t.write("lib/modules/6.1.0/kernel/" + std::string(module) + ".ko", module);
    }
    if (c.with_softdep) t.write("lib/modules/6.1.0/modules.softdep", "softdep ext4 pre: crypto-crc32c post: post\n");
    BuildConfig config{Cli{}, "6.1.0", "/lib/modules/6.1.0", Backend::Toybox, HostRoot(t.root())};
    config.cli.modules = {"ext4"};
    config.cli.no_default_modules = config.cli.no_auto_root_modules = true;
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(KernelModulesModule(), config, archive));
    EXPECT_EQ(std::get<File>(archive.entries().at("etc/initramfs/modules.load")).data, c.load);
    EXPECT_EQ(archive.entries().contains("lib/modules/6.1.0/kernel/crypto_hash.ko"), c.with_softdep);
  }
}

}  // namespace
}  // namespace tovrel
