/*
 * Checks when MdArrays calls mdadm and what it reports when arrays stay incomplete. The device
 * list comes from TreeDevices, array states from a fake sysfs in a temp tree, and commands and
 * messages land in one transcript that is compared whole. In the degraded-start test the fake
 * mdadm writes the new state back into that sysfs, so a state read after a run agrees with the
 * run's exit status. The other tests drive assemble, which calls mdadm only if the devices give it
 * a reason.
 */
#include "init/md_arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "init/fake_boot.h"
#include "init/fake_sysfs.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using testing::FakeCommandRunner;
using testing::FakeConsole;
using testing::FakeSysfs;
using testing::TempTree;
using testing::Transcript;

// The block devices of the tree's sysfs, by name, with what libblkid finds on some of them.
class TreeDevices : public BlockDevices {
 public:
  // The keys of types are paths such as /dev/vda, while names holds bare names such as vda. A
  // device without an entry in types is one on which probing finds nothing.
  explicit TreeDevices(std::vector<std::string> names, std::map<std::string, std::string> types = {})
      : names_(std::move(names)), types_(std::move(types)) {}
  std::vector<BlockDevice> list() const override {
    std::vector<BlockDevice> devices;
    for (const auto& name : names_) devices.push_back({name, "/dev/" + name, ""});
    return devices;
  }
  bool is_block_device(const std::string&) const override { return false; }
  std::optional<ProbeResult> probe(const std::string& path) const override {
    const auto type = types_.find(path);
    if (type == types_.end()) return std::nullopt;
    // Only the type is filled in, as it is all that the rows vary; the other fields stay empty.
    return ProbeResult{type->second, "", "", ""};
  }

 private:
  // list() keeps this order, and the expected error texts rely on it: "md0, md1, vda".
  std::vector<std::string> names_;
  std::map<std::string, std::string> types_;  // by path
};

// The end of the root's wait with arrays that still miss members: each row the arrays' states
// before, those that `mdadm --run` starts, and what the boot shows.
TEST(MdArrays, StartDegradedRunsTheInactiveArraysAndNamesThoseThatStayInactive) {
  // Each inactive array gets its own run, even after another has failed, and the scan comes last,
  // even with nothing inactive. In TooFewMembersToRun md0 starts and md1 does not, so the error
  // names md1 alone; in NeitherRuns both names are joined in one error.
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> arrays;  // name, md/array_state
    std::vector<std::string> starts;                          // the arrays `mdadm --run` brings up
    Transcript expected;
    // Empty means that start_degraded must succeed.
    std::string error = "";
  } cases[] = {
      {"OneArrayMissingAMember", {{"md0", "inactive"}}, {"md0"},
       {"md array md0 still misses members: starting it degraded", "$ mdadm --run /dev/md0",
        "$ mdadm --assemble --scan --run"}},
      {"OnlyTheInactiveOnes", {{"md0", "clean"}, {"md1", "inactive"}}, {"md1"},
       {"md array md1 still misses members: starting it degraded", "$ mdadm --run /dev/md1",
        "$ mdadm --assemble --scan --run"}},
      {"NoneInactiveStillScans", {{"md0", "active"}}, {}, {"$ mdadm --assemble --scan --run"}},
      {"TooFewMembersToRun", {{"md0", "inactive"}, {"md1", "inactive"}}, {"md0"},
       {"md array md0 still misses members: starting it degraded", "$ mdadm --run /dev/md0",
        "md array md1 still misses members: starting it degraded", "$ mdadm --run /dev/md1",
        "$ mdadm --assemble --scan --run"},
       "md array md1 cannot start: too few members (block devices present: md0, md1, vda)"},
      {"NeitherRuns", {{"md0", "inactive"}, {"md127", "inactive"}}, {},
       {"md array md0 still misses members: starting it degraded", "$ mdadm --run /dev/md0",
        "md array md127 still misses members: starting it degraded", "$ mdadm --run /dev/md127",
        "$ mdadm --assemble --scan --run"},
       "md array md0, md127 cannot start: too few members (block devices present: md0, md127, vda)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const FakeSysfs sysfs{tree};
    tree.mkdir("run");  // as the init mounts it
    std::vector<std::string> names;
    for (const auto& [name, state] : c.arrays) {
      // The device number follows from the name: md127 gives 9:127, 9 being the block major number
      // of md.
      sysfs.array(name, "9:" + name.substr(2), state);
      names.push_back(name);
    }
    // A plain disk beside the arrays: it must get no run of its own, yet it shows up in the
    // error's list of devices present.
    sysfs.disk("vda", "254:0");
    names.push_back("vda");
    Transcript transcript;
    // Answers both kinds of call. A run of one array has two arguments and is handled by name; the
    // final scan has three, falls through to 0 and changes no state, so it cannot bring up an
    // array that its own run left inactive.
    const auto mdadm = [&](const std::vector<std::string>& args, std::optional<std::string_view>) -> Result<int> {
      if (args.size() == 2 && args[0] == "--run") {
        // Drops the five characters of "/dev/": /dev/md1 becomes md1.
        const std::string name = args[1].substr(5);
        // This is mdadm's exit status, not an error result: the command ran, but the array keeps
        // its inactive state.
        if (std::find(c.starts.begin(), c.starts.end(), name) == c.starts.end()) return 1;
        tree.write(FakeSysfs::dir_of(name) + "/md/array_state", "clean\n");
      }
      return 0;
    };
    FakeCommandRunner runner(transcript, {"mdadm"}, {{"mdadm", mdadm}});
    FakeConsole console(transcript, {});
    const TreeDevices devices(names);
    MdArrays md(runner, console, devices, tree.root().native());

    const auto started = md.start_degraded();

    if (c.error.empty()) {
      EXPECT_OK(started);
    } else {
      EXPECT_EQ(error_chain(started), c.error);
    }
    EXPECT_EQ(transcript, c.expected) << testing::shown_transcript(transcript);
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("run/mdadm")));
  }
}

// A scan runs once a member or an array is there: without, mdadm says only "No arrays found".
TEST(MdArrays, ScansOnlyWhereThereIsAnArrayOrAMember) {
  // The rows differ only in device names and probed types; no sysfs entries are written. One
  // member is enough, whether linux_raid_member or ddf_raid_member, and so is a device named md127
  // on which probing finds nothing.
  const struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::map<std::string, std::string> types;
    bool scans;
  } cases[] = {
      {"NoMd", {"vda", "vdb"}, {{"/dev/vda", "ext4"}, {"/dev/vdb", "crypto_LUKS"}}, false},
      {"NothingYet", {}, {}, false},
      {"LinuxRaidMember", {"vda", "vdb"}, {{"/dev/vda", "ext4"}, {"/dev/vdb", "linux_raid_member"}}, true},
      {"FirmwareRaidMember", {"sda"}, {{"/dev/sda", "ddf_raid_member"}}, true},
      {"AnArrayTheKernelKnows", {"md127", "vda"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    Transcript transcript;
    FakeCommandRunner runner(transcript, {"mdadm"});
    FakeConsole console(transcript, {});
    const TreeDevices devices(c.devices, c.types);
    MdArrays md(runner, console, devices, tree.root().native());
    md.assemble({"--assemble", "--scan", "--no-degraded"});
    // Where there is no reason to scan the transcript must stay empty, so a message in place of
    // the command would fail the row too.
    EXPECT_EQ(transcript, c.scans ? Transcript{"$ mdadm --assemble --scan --no-degraded"} : Transcript{});
  }
}

// The raid member on vda gives assemble a reason to scan, and the runner is given lvm as its only
// program. The attempt is still logged, and the warning follows it.
TEST(MdArrays, AnImageWithoutMdadmWarns) {
  TempTree tree;
  Transcript transcript;
  FakeCommandRunner runner(transcript, {"lvm"});
  FakeConsole console(transcript, {});
  const TreeDevices devices({"vda"}, {{"/dev/vda", "linux_raid_member"}});
  MdArrays md(runner, console, devices, tree.root().native());
  md.assemble({"--assemble", "--scan", "--no-degraded"});
  EXPECT_EQ(transcript, (Transcript{"$ mdadm --assemble --scan --no-degraded", "warning: mdadm is not in this image"}));
}

}  // namespace
}  // namespace tovrel::init
