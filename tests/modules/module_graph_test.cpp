/*
 * Feeds index text to ModuleGraph and checks parsing into deps and by_name, loading below a host
 * root, resolving a request to a path, and walking dependencies into an install order. The graph
 * is only read once it is built; what a walk has done so far lives in a ModuleWalk, which the
 * Visit tests hand from one visit to the next. The expected order puts a module after its
 * dependencies except where a cycle makes that impossible. A recursive walk serves as a second
 * opinion on random graphs.
 */
#include "modules/module_graph.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

const std::filesystem::path kModuleDir = "/lib/modules/6.1.0";

// A parse failure is recorded with ADD_FAILURE because the ASSERT macros return without a value
// and do not compile here. The caller then gets the graph of an empty index and can run on.
ModuleGraph graph_of(std::string_view dep, std::optional<std::string_view> builtin = std::nullopt) {
  auto graph = ModuleGraph::parse(kModuleDir, dep, builtin);
  if (!graph) {
    ADD_FAILURE() << graph.error().chain();
    return *ModuleGraph::parse(kModuleDir, "", std::nullopt);
  }
  return std::move(*graph);
}

// Copies the graph's map into a std::map so that it compares with a literal std::map and prints in
// key order. Only the keys are sorted: the lists inside keep their order, which the tests rely on.
template <class Map>
std::map<std::string, std::vector<std::string>> sorted(const Map& map) {
  return {map.begin(), map.end()};
}

// One answer of resolve_request as text: the path, "(built in)", or "error: " and the chain.
std::string answer(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().chain();
  return *r ? **r : "(built in)";
}

TEST(ParseModulesDep, WhiteSpaceVariantsGiveThePlainIndex) {
  const std::string_view plain = "kernel/a.ko: kernel/b.ko kernel/c-d.ko\nkernel/b.ko:\nkernel/c-d.ko:\n";
  const std::string_view variants[] = {
      "kernel/a.ko: kernel/b.ko kernel/c-d.ko\r\nkernel/b.ko:\r\nkernel/c-d.ko:\r\n",
      "  kernel/a.ko :\tkernel/b.ko   \t kernel/c-d.ko  \n\n \t\n kernel/b.ko:\nkernel/c-d.ko:",
      "\n\r\nkernel/a.ko:kernel/b.ko\vkernel/c-d.ko\f\nkernel/b.ko:   \nkernel/c-d.ko:\n\n",
      // U+00A0, U+2003 and U+3000 are white space too.
      "\u00a0kernel/a.ko\u2003: kernel/b.ko\u3000kernel/c-d.ko\u00a0\nkernel/b.ko:\u0085\nkernel/c-d.ko:\n",
  };
  const ModuleGraph want = graph_of(plain);
  ASSERT_EQ(want.deps().size(), 3u);
  for (const std::string_view text : variants) {
    SCOPED_TRACE(std::string(text));
    const ModuleGraph got = graph_of(text);
    EXPECT_EQ(sorted(got.deps()), sorted(want.deps()));
    EXPECT_EQ(sorted(got.by_name()), sorted(want.by_name()));
  }
}

TEST(ParseModulesDep, Lines) {
  using Deps = std::map<std::string, std::vector<std::string>>;
  const struct {
    std::string_view text;
    Deps deps;
  } cases[] = {
      {"", {}},
      {" \n\t\r\n\n", {}},
      {"kernel/a.ko:", {{"kernel/a.ko", {}}}},
      // Only the first colon splits.
      {"kernel/a.ko: kernel/b.ko x:y", {{"kernel/a.ko", {"kernel/b.ko", "x:y"}}}},
      {"kernel/a.ko:: b", {{"kernel/a.ko", {":", "b"}}}},
      // An empty path and a dependency without a line of its own are accepted.
      {": kernel/b.ko", {{"", {"kernel/b.ko"}}}},
      // The later line of a repeated path wins.
      {"kernel/a.ko: kernel/b.ko\nkernel/a.ko: kernel/c.ko kernel/d.ko", {{"kernel/a.ko", {"kernel/c.ko", "kernel/d.ko"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sorted(graph_of(c.text).deps()), c.deps);
  }
}

TEST(ParseModulesDep, NamesListEveryLineInOrder) {
  // foo_bar.ko.zst and foo-bar.ko both come down to the name foo_bar, so they share a list. Its
  // order is that of the lines, b before a, where sorting by path would give a before b.
  const ModuleGraph graph = graph_of(
      "kernel/b/foo_bar.ko.zst:\n"
      "kernel/x.ko:\n"
      "kernel/a/foo-bar.ko:\n"
      "kernel/x.ko: kernel/b/foo_bar.ko.zst\n");
  const std::map<std::string, std::vector<std::string>> want = {
      {"foo_bar", {"kernel/b/foo_bar.ko.zst", "kernel/a/foo-bar.ko"}},
      {"x", {"kernel/x.ko", "kernel/x.ko"}},  // a repeated path stands twice
  };
  EXPECT_EQ(sorted(graph.by_name()), want);
  EXPECT_EQ(graph.deps().at("kernel/x.ko"), std::vector<std::string>{"kernel/b/foo_bar.ko.zst"});
}

TEST(ParseModulesDep, Errors) {
  // The quoted line has its surrounding white space cut off, and line numbers start at 1. In the
  // last case modules.dep is good, so that parsing gets as far as modules.builtin.
  const struct {
    std::string_view dep;
    std::optional<std::string_view> builtin;
    std::string_view error;
  } cases[] = {
      {"# a comment\n", std::nullopt, "invalid modules.dep line: # a comment"},
      {"kernel/a.ko:\n  kernel/b.ko kernel/c.ko \r\n", std::nullopt, "invalid modules.dep line: kernel/b.ko kernel/c.ko"},
      {"kernel/a.ko:\nkernel/\xff.ko:\n", std::nullopt, "failed to read modules.dep: line 2 is not valid UTF-8"},
      // Lines are taken in order: whichever fault comes first is reported.
      {"bad line\nkernel/\xff.ko:\n", std::nullopt, "invalid modules.dep line: bad line"},
      {"kernel/\xc3:\nbad line\n", std::nullopt, "failed to read modules.dep: line 1 is not valid UTF-8"},
      {"kernel/a.ko:\n", "kernel/b.ko\n\xed\xa0\x80\n", "failed to read modules.builtin: line 2 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error));
    EXPECT_EQ(error_chain(ModuleGraph::parse(kModuleDir, c.dep, c.builtin)), c.error);
  }
}

TEST(ParseModulesBuiltin, LeadingSlashesAndBlankLines) {
  // All leading slashes go, so //kernel/drivers/md/dm-mod.ko is stored as
  // kernel/drivers/md/dm-mod.ko. The line holding a single slash has nothing left after that and
  // adds neither a path nor a name, just like the blank one.
  const ModuleGraph graph = graph_of("", "/kernel/fs/ext4/ext4.ko\n//kernel/drivers/md/dm-mod.ko\r\n \n/\n\t kernel/y.ko \n");
  const std::unordered_set<std::string> paths = {"kernel/fs/ext4/ext4.ko", "kernel/drivers/md/dm-mod.ko", "kernel/y.ko"};
  const std::unordered_set<std::string> names = {"ext4", "dm_mod", "y"};
  EXPECT_EQ(graph.builtin_paths(), paths);
  EXPECT_EQ(graph.builtin_names(), names);
}

TEST(LoadModuleGraph, ReadsBothFilesThroughTheHostRoot) {
  TempTree t;
  t.write("lib/modules/6.1.0/modules.dep", "kernel/a.ko: kernel/b.ko\nkernel/b.ko:\n");
  t.write("lib/modules/6.1.0/modules.builtin", "kernel/fs/ext4/ext4.ko\n");
  auto graph = ModuleGraph::load(HostRoot(t.root()), kModuleDir);
  ASSERT_OK(graph);
  EXPECT_EQ(graph->module_dir(), kModuleDir);
  EXPECT_EQ(graph->deps().size(), 2u);
  EXPECT_TRUE(graph->builtin_names().contains("ext4"));
}

TEST(LoadModuleGraph, ModulesBuiltinThatIsNoRegularFileCountsAsMissing) {
  const struct {
    std::string_view name;
    void (*make)(const TempTree&);
    bool builtin;
  } cases[] = {
      {"missing", [](const TempTree&) {}, false},
      {"directory", [](const TempTree& t) { t.mkdir("lib/modules/6.1.0/modules.builtin"); }, false},
      {"dangling link", [](const TempTree& t) { t.symlink("lib/modules/6.1.0/modules.builtin", "gone"); }, false},
      {"link to a file", [](const TempTree& t) {
         t.write("lib/modules/6.1.0/builtin.real", "kernel/fs/ext4/ext4.ko\n");
         t.symlink("lib/modules/6.1.0/modules.builtin", "builtin.real");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempTree t;
    t.write("lib/modules/6.1.0/modules.dep", "kernel/a.ko:\n");
    c.make(t);
    auto graph = ModuleGraph::load(HostRoot(t.root()), kModuleDir);
    ASSERT_OK(graph);
    EXPECT_EQ(graph->builtin_paths().contains("kernel/fs/ext4/ext4.ko"), c.builtin);
    EXPECT_EQ(graph->builtin_names().size(), c.builtin ? 1u : 0u);
  }
}

TEST(LoadModuleGraph, FileErrorsShowHostPaths) {
  {
    TempTree t;
    t.mkdir("lib/modules/6.1.0");
    EXPECT_EQ(error_chain(ModuleGraph::load(HostRoot(t.root()), kModuleDir)),
              "failed to open /lib/modules/6.1.0/modules.dep: No such file or directory (os error 2)");
  }
  {
    // A directory opens but cannot be read.
    TempTree t;
    // The same state is accepted for modules.builtin, where a directory counts as missing, but
    // modules.dep is required and the read error has to reach the caller.
    t.mkdir("lib/modules/6.1.0/modules.dep");
    EXPECT_EQ(error_chain(ModuleGraph::load(HostRoot(t.root()), kModuleDir)),
              "failed to read modules.dep: Is a directory (os error 21)");
  }
}

// The index the resolution cases run on.
constexpr std::string_view kResolveDep =
    "kernel/fs/ext4/ext4.ko.zst: kernel/lib/crc16.ko\n"
    "kernel/lib/crc16.ko:\n"
    "kernel/drivers/block/virtio_blk.ko:\n"
    "kernel/a/foo-bar.ko:\n"
    "kernel/b/foo_bar.ko.zst:\n"
    "kernel/fs/xfs/xfs.ko:\n"
    "extra/outside.ko:\n";
// xfs and ext4 stand in both indexes. xfs has the same path in each, so the file has to win; ext4
// is kernel/fs/ext4/ext4.ko here but ends in .ko.zst in modules.dep, so a path request without
// .zst can only be answered as built in.
constexpr std::string_view kResolveBuiltin =
    "kernel/fs/btrfs/btrfs.ko\n"
    "/kernel/fs/xfs/xfs.ko\n"
    "kernel/fs/ext4/ext4.ko\n";

TEST(ResolveRequest, Table) {
  const ModuleGraph graph = graph_of(kResolveDep, kResolveBuiltin);
  // A slash makes a request a path; without one it is a name, even with a suffix as in
  // ext4.ko.zst. For example fs/ext4/ext4.ko.zst is no key itself but becomes one with kernel/ in
  // front, whereas kernel/a/foo_bar.ko fails because paths, unlike names, do not treat - and _ as
  // equal. In the second case the escape is a tab followed by ext4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Names.
      {"ext4", "kernel/fs/ext4/ext4.ko.zst"},
      {" \text4\u3000", "kernel/fs/ext4/ext4.ko.zst"},
      {"ext4.ko.zst", "kernel/fs/ext4/ext4.ko.zst"},
      {"virtio-blk", "kernel/drivers/block/virtio_blk.ko"},
      {"xfs", "kernel/fs/xfs/xfs.ko"},  // a file beats a built-in of the same name
      {"btrfs", "(built in)"},
      {"btrfs.ko", "(built in)"},
      {"Ext4", "error: module 'Ext4' not found in /lib/modules/6.1.0/modules.dep"},
      {"  nosuch ", "error: module 'nosuch' not found in /lib/modules/6.1.0/modules.dep"},
      {"foo-bar", "error: module 'foo-bar' is ambiguous, use a path: kernel/a/foo-bar.ko, kernel/b/foo_bar.ko.zst"},
      {"", "error: empty module request"},
      {" \t\u2028 ", "error: empty module request"},
      // Paths: modules.dep keys match exactly, or with "kernel/" put in front.
      {"kernel/fs/ext4/ext4.ko.zst", "kernel/fs/ext4/ext4.ko.zst"},
      {"fs/ext4/ext4.ko.zst", "kernel/fs/ext4/ext4.ko.zst"},
      {"kernel/b/foo_bar.ko.zst", "kernel/b/foo_bar.ko.zst"},
      {"a/foo-bar.ko", "kernel/a/foo-bar.ko"},
      {"extra/outside.ko", "extra/outside.ko"},
      {"kernel/fs/xfs/xfs.ko", "kernel/fs/xfs/xfs.ko"},  // a file beats a built-in path
      {"/kernel/fs/ext4/ext4.ko.zst", "error: module path not found in modules.dep: /kernel/fs/ext4/ext4.ko.zst"},
      {"kernel/fs/ext4/ext4.ko.xz", "error: module path not found in modules.dep: kernel/fs/ext4/ext4.ko.xz"},
      {"kernel/a/foo_bar.ko", "error: module path not found in modules.dep: kernel/a/foo_bar.ko"},
      {" fs/nosuch.ko ", "error: module path not found in modules.dep: fs/nosuch.ko"},
      // Built-in paths forgive leading slashes and repeated "kernel/".
      {"kernel/fs/ext4/ext4.ko", "(built in)"},
      {"fs/ext4/ext4.ko", "(built in)"},
      {"/kernel/fs/ext4/ext4.ko", "(built in)"},
      {"kernel/kernel/fs/ext4/ext4.ko", "(built in)"},
      {"//kernel/kernel/kernel/fs/btrfs/btrfs.ko", "(built in)"},
      {"fs/btrfs/btrfs.ko.zst", "error: module path not found in modules.dep: fs/btrfs/btrfs.ko.zst"},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(std::string(request));
    EXPECT_EQ(answer(graph.resolve_request(request)), want);
  }
}

TEST(WalkRequests, InstallOrders) {
  // Holds a plain graph (a, b, c, d, e), a cycle of two (x, y), a module that names itself (s) and
  // a cycle of three (p, q, r). Walking p goes down to r, where p is already in progress and is
  // passed over; r then needs c, so c, r, q, p come out in that order.
  constexpr std::string_view kExample =
      "kernel/a.ko: kernel/b.ko kernel/c.ko\n"
      "kernel/b.ko: kernel/c.ko\n"
      "kernel/c.ko:\n"
      "kernel/d.ko: kernel/c.ko\n"
      "kernel/e.ko: kernel/d.ko kernel/b.ko\n"
      "kernel/x.ko: kernel/y.ko\n"
      "kernel/y.ko: kernel/x.ko\n"
      "kernel/s.ko: kernel/s.ko kernel/c.ko\n"
      "kernel/p.ko: kernel/q.ko\n"
      "kernel/q.ko: kernel/r.ko\n"
      "kernel/r.ko: kernel/p.ko kernel/c.ko\n";
  const ModuleGraph graph = graph_of(kExample, "kernel/fs/ext4/ext4.ko\n");
  using List = std::vector<std::string>;
  const struct {
    List requests;
    List ordered;
  } cases[] = {
      {{"a", "d"}, {"kernel/c.ko", "kernel/b.ko", "kernel/a.ko", "kernel/d.ko"}},
      {{"e"}, {"kernel/c.ko", "kernel/d.ko", "kernel/b.ko", "kernel/e.ko"}},  // dependencies in line order
      {{"x"}, {"kernel/y.ko", "kernel/x.ko"}},
      {{"y"}, {"kernel/x.ko", "kernel/y.ko"}},
      {{"s"}, {"kernel/c.ko", "kernel/s.ko"}},
      {{"p"}, {"kernel/c.ko", "kernel/r.ko", "kernel/q.ko", "kernel/p.ko"}},
      // Repeats and modules already pulled in as dependencies add nothing; built-ins are skipped.
      {{"a", "ext4", "c", "a", "kernel/b.ko", "d"}, {"kernel/c.ko", "kernel/b.ko", "kernel/a.ko", "kernel/d.ko"}},
      {{"c", "a"}, {"kernel/c.ko", "kernel/b.ko", "kernel/a.ko"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requests));
    auto ordered = walk_requests(graph, c.requests);
    ASSERT_OK(ordered);
    EXPECT_EQ(*ordered, c.ordered);
  }
}

TEST(WalkRequests, Errors) {
  // Dependencies are walked in line order and the first failure ends the walk: a gets past b.ko
  // and stops at gone.ko, so also-gone.ko, which later.ko would bring up, is not reported.
  // Requests fail in their order too, so nosuch is named and not the fault below a.
  const ModuleGraph graph = graph_of(
      "kernel/a.ko: kernel/b.ko kernel/gone.ko kernel/later.ko\n"
      "kernel/b.ko:\n"
      "kernel/later.ko: kernel/also-gone.ko\n");
  using List = std::vector<std::string>;
  const std::pair<List, std::string_view> cases[] = {
      {{"a"}, "module 'kernel/gone.ko' missing from modules.dep index"},
      {{"b", "nosuch", "a"}, "module 'nosuch' not found in /lib/modules/6.1.0/modules.dep"},
      {{"b", " "}, "empty module request"},
      {{"later"}, "module 'kernel/also-gone.ko' missing from modules.dep index"},
  };
  for (const auto& [requests, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(requests));
    EXPECT_EQ(error_chain(walk_requests(graph, requests)), error);
  }
}

TEST(Visit, LeavesTheWalkStateConsistent) {
  const ModuleGraph graph = graph_of("kernel/a.ko: kernel/b.ko kernel/a.ko\nkernel/b.ko: kernel/a.ko\n");
  // One state serves both visits. The first one installs b and then a, as b finds a still in
  // progress; the second finds b in visited and adds nothing.
  ModuleWalk walk;
  ASSERT_OK(graph.visit("kernel/a.ko", walk));
  ASSERT_OK(graph.visit("kernel/b.ko", walk));
  // A path left in visiting would look like part of a cycle to a later visit, which would then
  // pass over it without installing it.
  EXPECT_TRUE(walk.visiting.empty());
  EXPECT_EQ(walk.ordered, (std::vector<std::string>{"kernel/b.ko", "kernel/a.ko"}));
  EXPECT_EQ(walk.visited, (std::unordered_set<std::string>{"kernel/a.ko", "kernel/b.ko"}));
}

TEST(Visit, ChainOfOneHundredThousandModules) {
  // Each module needs the next one, so the walk goes 100,000 levels deep before it can finish any
  // of them. A walk that called itself once per level could run out of stack here.
  constexpr int kLength = 100'000;
  std::string dep;
  for (int i = 0; i < kLength; ++i) {
    dep += "kernel/m" + std::to_string(i) + ".ko:";
    if (i + 1 < kLength) dep += " kernel/m" + std::to_string(i + 1) + ".ko";
    dep += '\n';
  }
  const ModuleGraph graph = graph_of(dep);
  ModuleWalk walk;
  ASSERT_OK(graph.visit("kernel/m0.ko", walk));
  ASSERT_EQ(walk.ordered.size(), static_cast<size_t>(kLength));
  EXPECT_EQ(walk.ordered.front(), "kernel/m" + std::to_string(kLength - 1) + ".ko");
  EXPECT_EQ(walk.ordered.back(), "kernel/m0.ko");
  EXPECT_TRUE(walk.visiting.empty());
}

// The walk as plain recursion, kept here as the oracle for the explicit-stack walk.
Result<void> recursive_visit(const ModuleGraph& graph, const std::string& p, ModuleWalk& walk) {
  // visited holds the finished modules and visiting those on the way down to the current one. A
  // path that is already in visiting closes a cycle, so the call returns success and leaves the
  // path to the caller further up that started it.
  if (walk.visited.contains(p)) return {};
  if (!walk.visiting.insert(p).second) return {};
  const auto it = graph.deps().find(p);
  // Returns with p and its ancestors still in visiting, so a walk that has failed cannot be used
  // for further visits.
  if (it == graph.deps().end()) return fail("module '" + p + "' missing from modules.dep index");
  for (const std::string& dep : it->second) {
    if (auto r = recursive_visit(graph, dep, walk); !r) return r;
  }
  walk.visiting.erase(p);
  walk.visited.insert(p);
  walk.ordered.push_back(p);
  return {};
}

TEST(Visit, MatchesTheRecursiveWalkOnRandomGraphs) {
  // The seed is fixed and the standard defines the numbers mt19937 gives, so a failing round can
  // be repeated. A distribution in place of the remainders below would make them depend on the
  // library.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; ++round) {
    // Up to 12 modules with up to 4 dependencies each, self-loops, cycles and, now and then, a
    // dependency without a line of its own.
    const int modules = 1 + static_cast<int>(rng() % 12);
    std::string dep;
    for (int m = 0; m < modules; ++m) {
      dep += "m" + std::to_string(m) + ":";
      for (int d = static_cast<int>(rng() % 5); d > 0; --d) {
        // In every fourth round the range is one larger: with 3 modules the targets are m0 to m3,
        // and m3 has no line.
        const int target = static_cast<int>(rng() % (modules + (round % 4 == 0 ? 1 : 0)));
        dep += " m" + std::to_string(target);
      }
      dep += '\n';
    }
    SCOPED_TRACE(dep);
    const ModuleGraph graph = graph_of(dep);
    ModuleWalk got, want;
    // The three starts share the two walk states, so what one visit leaves behind is tested by the
    // next.
    for (int start = 0; start < 3; ++start) {
      const std::string p = "m" + std::to_string(rng() % modules);
      const auto r = graph.visit(p, got);
      const auto w = recursive_visit(graph, p, want);
      ASSERT_EQ(r.has_value(), w.has_value()) << p;
      EXPECT_EQ(got.ordered, want.ordered);
      // The orders above must agree even after a failure, but the walk states are then left
      // unfinished and the round ends here.
      if (!w) {
        EXPECT_EQ(r.error().message(), w.error().message());
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tovrel
