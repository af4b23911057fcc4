/*
 * Checks how btrfs superblocks are read and how BtrfsMembers gathers the devices of one file
 * system before it is mounted. The superblocks are real: make_btrfs runs mkfs.btrfs over plain
 * files and cuts them out, so most tests are skipped where that tool is missing. The block devices
 * and the kernel are fakes, Devices and Kernel, which a test changes between calls of register_new
 * to let devices appear, vanish or be refused. After each round the test looks at what the fake
 * kernel was given and at what whole and missing answer.
 */
#include "init/btrfs_members.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>

#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::run_command;
using tovrel::testing::TempTree;

constexpr const char* kFsid = "0b7e3c1a-5d2f-4e8a-9c6b-1f2e3d4c5b6a";

// The superblocks of the members of one btrfs file system made by mkfs.btrfs over `count` files,
// with data and metadata as `profile` keeps them; their member UUIDs as libblkid reads them.
struct Made {
  // Index i is the same member in both lists, the file member<i>. If mkfs.btrfs fails, both stay
  // empty and problem says why.
  std::vector<std::string> superblocks;
  std::vector<std::string> member_uuids;
  std::string problem;
};

// Reports a failure in the result, since a gtest ASSERT works only in a function that returns
// void. Callers must check problem before they index the lists.
Made make_btrfs(const TempTree& t, int count, const std::string& profile) {
  Made made;
  std::vector<std::string> argv = {"mkfs.btrfs", "-q", "-f", "-U", kFsid, "-L", "tovrel-members", "-d", profile,
                                   "-m", profile};
  for (int i = 0; i < count; ++i) {
    const fs::path file = t.path("member" + std::to_string(i));
    { std::ofstream(file).flush(); }
    // resize_file needs a file that exists, hence the empty one made just before. 128 << 20 is
    // 134217728 bytes, 128 MiB for each member.
    fs::resize_file(file, 128u << 20);
    argv.push_back(file.string());
  }
  const auto r = run_command(argv);
  if (r.status != 0) {
    made.problem = "mkfs.btrfs failed: " + r.err;
    return made;
  }
  for (int i = 0; i < count; ++i) {
    const fs::path file = t.path("member" + std::to_string(i));
    std::ifstream in(file, std::ios::binary);
    in.seekg(kBtrfsSuperblockOffset);
    std::string bytes(kBtrfsSuperblockSize, '\0');
    in.read(bytes.data(), bytes.size());
    made.superblocks.push_back(bytes);
    // With -p blkid probes the file itself and bypasses its cache. This gives a reading of the
    // member UUID that does not depend on the parser under test.
    const auto uuid = run_command({"blkid", "-p", "-o", "value", "-s", "UUID_SUB", file.string()});
    made.member_uuids.push_back(uuid.out.substr(0, uuid.out.find('\n')));
  }
  return made;
}

bool have_mkfs_btrfs() { return run_command({"sh", "-c", "command -v mkfs.btrfs"}).status == 0; }

TEST(BtrfsSuperblock, ReadsWhatMkfsWrote) {
  if (!have_mkfs_btrfs()) GTEST_SKIP() << "mkfs.btrfs is missing (run scripts/setup)";
  TempTree t;
  const Made made = make_btrfs(t, 2, "raid1");
  ASSERT_TRUE(made.problem.empty()) << made.problem;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const auto sb = parse_btrfs_superblock(made.superblocks[i]);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->fsid, kFsid);
    EXPECT_EQ(sb->label, "tovrel-members");
    EXPECT_EQ(sb->num_devices, 2u);
    // mkfs.btrfs numbers the devices from 1 in the order of its arguments, so member0 has devid 1.
    EXPECT_EQ(sb->devid, i + 1);
    EXPECT_EQ(sb->dev_uuid, made.member_uuids[i]);
    // RAID1 keeps the system chunk on both members.
    ASSERT_EQ(sb->system_stripes.size(), 2u);
    // Keyed by devid, so the order of the stripes within the chunk does not matter.
    std::map<uint64_t, std::string> stripes;
    for (const auto& stripe : sb->system_stripes) stripes[stripe.devid] = stripe.dev_uuid;
    EXPECT_EQ(stripes, (std::map<uint64_t, std::string>{{1, made.member_uuids[0]}, {2, made.member_uuids[1]}}));
  }
}

TEST(BtrfsSuperblock, RefusesWhatIsNoSuperblockOrPointsOutsideIt) {
  if (!have_mkfs_btrfs()) GTEST_SKIP() << "mkfs.btrfs is missing (run scripts/setup)";
  TempTree t;
  const Made made = make_btrfs(t, 2, "raid1");
  ASSERT_TRUE(made.problem.empty()) << made.problem;
  const std::string good = made.superblocks[0];
  // Overwrites as many bytes as it is given, so the copy keeps its full size and is refused for
  // its content, not its length.
  const auto with = [&](size_t at, std::string_view bytes) {
    std::string changed = good;
    changed.replace(at, bytes.size(), bytes);
    return changed;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The byte strings carry an explicit length because they hold NULs, at which a plain literal
  // would end. Numbers in a superblock are little-endian: 01 08 00 00 is 0x0801, or 2049, and 40
  // 00 00 00 is 64.
  const Case cases[] = {
      {"short by a byte", good.substr(0, kBtrfsSuperblockSize - 1)},
      {"another magic", with(0x40, "_BHRfS_X")},
      {"zeros", std::string(kBtrfsSuperblockSize, '\0')},
      {"a system chunk array larger than its room", with(0xa0, std::string("\x01\x08\0\0", 4))},
      {"a chunk cut short", with(0xa0, std::string("\x40\0\0\0", 4))},
      {"a chunk with more stripes than the array holds", with(0x32b + 17 + 44, std::string("\x03\0", 2))},
      {"a chunk with no stripe", with(0x32b + 17 + 44, std::string("\0\0", 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_btrfs_superblock(c.bytes));
  }
  // The unchanged bytes still parse, so each refusal above comes from its one change.
  EXPECT_TRUE(parse_btrfs_superblock(good));
}

// Block devices whose list changes between rounds: each name's probe answer, or nothing for a
// device that does not open yet.
class Devices : public BlockDevices {
 public:
  // Keyed by the name without /dev/. An entry holding nullopt is still listed, but its probe finds
  // nothing; an erased entry is gone from the list as well.
  std::map<std::string, std::optional<ProbeResult>> present;
  std::vector<BlockDevice> list() const override {
    std::vector<BlockDevice> devices;
    for (const auto& [name, found] : present) devices.push_back({name, "/dev/" + name, "254:" + name});
    return devices;
  }
  // Drops the five characters of "/dev/", so /dev/vda is looked up as vda.
  bool is_block_device(const std::string& path) const override { return present.contains(path.substr(5)); }
  // Throws std::out_of_range for a device that is not present, so probing one that was never
  // listed fails the test.
  std::optional<ProbeResult> probe(const std::string& path) const override { return present.at(path.substr(5)); }
};

// The kernel as btrfs keeps its members: a file system is whole once as many of its members are
// registered as its superblock counts.
class Kernel : public BtrfsKernel {
 public:
  std::map<std::string, std::string> superblocks;  // by path
  bool has_btrfs = true;
  std::set<std::string> refuses;  // paths
  // Every successful call in order, repeats included, so that tests can see a second registration.
  // Nothing is taken out when a device vanishes.
  std::vector<std::string> registered;

  // Three outcomes: false while the kernel has no btrfs, an error for a refused path, true once
  // registered. Only the last is recorded.
  Result<bool> register_member(const std::string& path) override {
    if (!has_btrfs) return false;
    if (refuses.contains(path)) return fail("Invalid argument (os error 22)");
    registered.push_back(path);
    return true;
  }
  std::optional<bool> has_all_members(const std::string& path) override {
    if (!has_btrfs) return std::nullopt;
    const auto sb = parse_btrfs_superblock(superblocks.at(path));
    // A set, so a member registered twice counts once.
    std::set<uint64_t> devids;
    for (const auto& other : registered) {
      const auto theirs = parse_btrfs_superblock(superblocks.at(other));
      if (theirs->fsid == sb->fsid) devids.insert(theirs->devid);
    }
    return devids.size() == sb->num_devices;
  }
  std::optional<std::string> read_superblock(const std::string& path) const override {
    const auto it = superblocks.find(path);
    if (it == superblocks.end()) return std::nullopt;
    return it->second;
  }
};

// The same answer serves every member, as they share one file system UUID; what tells them apart
// is their superblocks.
const ProbeResult kBtrfs{"btrfs", kFsid, "tovrel-members", ""};
const ProbeResult kExt4{"ext4", "a110fa01-4f44-472b-9fae-5c6e80bb745e", "", ""};

class BtrfsMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (!have_mkfs_btrfs()) GTEST_SKIP() << "mkfs.btrfs is missing (run scripts/setup)";
  }
  // Members of a file system of `count` devices; member i is at /dev/<names[i]>.
  void make(int count, const std::string& profile, const std::vector<std::string>& names) {
    made_ = make_btrfs(t_, count, profile);
    ASSERT_TRUE(made_.problem.empty()) << made_.problem;
    // The order of the names sets the devids: names[0] gets the superblock with devid 1. There
    // must be no more names than members made.
    for (size_t i = 0; i < names.size(); ++i) kernel_.superblocks["/dev/" + names[i]] = made_.superblocks[i];
  }
  TempTree t_;
  Made made_;
  // Tests change these two after BtrfsMembers is built and expect its next call to see the change.
  Devices devices_;
  Kernel kernel_;
};

TEST_F(BtrfsMembersTest, RegistersEachMemberOnceAsItAppears) {
  make(2, "raid1", {"vda", "vdb"});
  BtrfsMembers members(devices_, kernel_);
  // Only vda can be registered in this round: sda holds ext4, and vdb is listed but does not open
  // yet.
  devices_.present = {{"vda", kBtrfs}, {"sda", kExt4}, {"vdb", std::nullopt}};
  EXPECT_TRUE(members.register_new().empty());
  EXPECT_EQ(kernel_.registered, std::vector<std::string>{"/dev/vda"});
  EXPECT_FALSE(members.whole("/dev/vda"));
  // The UUID of the absent member can be named because the superblock on vda lists the stripes of
  // the system chunk, and RAID1 puts one on each of the two.
  EXPECT_EQ(members.missing("/dev/vda"),
            "1 of its 2 members present (devid 1 on /dev/vda); missing: devid 2 (member UUID " + made_.member_uuids[1] + ")");

  // The second opens later: registered then, and the first is not registered again.
  devices_.present["vdb"] = kBtrfs;
  EXPECT_TRUE(members.register_new().empty());
  EXPECT_TRUE(members.register_new().empty());
  EXPECT_EQ(kernel_.registered, (std::vector<std::string>{"/dev/vda", "/dev/vdb"}));
  EXPECT_TRUE(members.whole("/dev/vda"));
  EXPECT_TRUE(members.whole("/dev/vdb"));
  EXPECT_EQ(members.missing("/dev/vdb"), std::nullopt);
  EXPECT_TRUE(members.same_file_system("/dev/vda", "/dev/vdb"));
  EXPECT_FALSE(members.same_file_system("/dev/vda", "/dev/sda"));
  // A device that is no member is whole as it is.
  EXPECT_TRUE(members.whole("/dev/sda"));
}

TEST_F(BtrfsMembersTest, WaitsForTheKernelsBtrfsAndSaysARefusalOnce) {
  // The names are swapped on purpose of the numbering: vdb has devid 1 and vda devid 2, so the
  // messages below must take the devid from the superblock, not from the device order.
  make(2, "raid1", {"vdb", "vda"});
  BtrfsMembers members(devices_, kernel_);
  devices_.present = {{"vda", kBtrfs}, {"vdb", kBtrfs}};
  kernel_.has_btrfs = false;
  EXPECT_TRUE(members.register_new().empty());
  EXPECT_TRUE(kernel_.registered.empty());
  // Nothing registered holds nothing back: the mount waits for the kernel's btrfs anyway.
  EXPECT_TRUE(members.whole("/dev/vda"));

  kernel_.has_btrfs = true;
  kernel_.refuses = {"/dev/vda"};
  EXPECT_EQ(members.register_new(),
            std::vector<std::string>{"failed to register btrfs member /dev/vda: Invalid argument (os error 22)"});
  // The refusal still stands in this round, but it was reported already.
  EXPECT_TRUE(members.register_new().empty());
  EXPECT_EQ(kernel_.registered, std::vector<std::string>{"/dev/vdb"});
  // Being listed is not enough: vda is there, but as it was refused it counts as missing.
  EXPECT_FALSE(members.whole("/dev/vdb"));
  EXPECT_EQ(members.missing("/dev/vdb"), "1 of its 2 members present (devid 1 on /dev/vdb); missing: devid 2 (member UUID " +
                                             made_.member_uuids[1] + ")");
}

TEST_F(BtrfsMembersTest, AMemberGoneAndOneTheSuperblockDoesNotName) {
  // Three members in RAID1: the system chunk lies on two of them, so the third is known only by
  // the count.
  make(3, "raid1", {"vda", "vdb", "vdc"});
  const auto sb = parse_btrfs_superblock(made_.superblocks[0]);
  ASSERT_TRUE(sb);
  // Which two members hold the chunk is up to mkfs.btrfs, so the test reads it from the superblock
  // and works out the third.
  std::set<uint64_t> holding;
  for (const auto& stripe : sb->system_stripes) holding.insert(stripe.devid);
  ASSERT_EQ(holding.size(), 2u);
  const std::string names[] = {"vda", "vdb", "vdc"};
  std::string unnamed;
  for (uint64_t devid = 1; devid <= 3; ++devid) {
    // Devid 1 is at index 0: if the chunk lies on devids 1 and 3, the unnamed member is vdb.
    if (!holding.contains(devid)) unnamed = names[devid - 1];
  }
  BtrfsMembers members(devices_, kernel_);
  for (const auto& name : names) {
    if (name != unnamed) devices_.present[name] = kBtrfs;
  }
  members.register_new();
  // The root must be a member that is present, so it moves to vdb when vda is the one held back.
  const std::string root = unnamed == "vda" ? "/dev/vdb" : "/dev/vda";
  EXPECT_FALSE(members.whole(root));
  const auto missing = members.missing(root);
  ASSERT_TRUE(missing);
  // Only the start and the end are compared, as the devids between them depend on where the chunk
  // lies.
  EXPECT_TRUE(missing->starts_with("2 of its 3 members present (devid ")) << *missing;
  EXPECT_TRUE(missing->ends_with("; missing: 1 member that the superblock does not name")) << *missing;

  // A member that was there and is gone is no longer counted, and comes back as new.
  devices_.present[unnamed] = kBtrfs;
  members.register_new();
  EXPECT_TRUE(members.whole(root));
  devices_.present.erase(unnamed);
  // This round without the device is what lets its return count as new.
  members.register_new();
  // Asks missing and not whole: the fake kernel keeps the old registration and would still count
  // three devids.
  EXPECT_TRUE(members.missing(root));
  devices_.present[unnamed] = kBtrfs;
  members.register_new();
  EXPECT_EQ(members.missing(root), std::nullopt);
  // Once when it first appeared and once when it came back.
  EXPECT_EQ(std::count(kernel_.registered.begin(), kernel_.registered.end(), "/dev/" + unnamed), 2);
}

TEST(BtrfsMounts, DegradedOnlyWhenRootflagsSaySo) {
  // Only a whole item between commas counts: degraded as the value of subvol, with a value of its
  // own or inside a longer word does not. Empty items around it do no harm.
  const std::pair<const char*, bool> cases[] = {
      {"", false},          {"degraded", true}, {"subvol=@rootfs,degraded", true}, {"degraded=1", false},
      {"nodegraded", false}, {"subvol=degraded", false}, {",degraded,", true},
  };
  for (const auto& [flags, degraded] : cases) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(asks_degraded(flags), degraded);
  }
}

}  // namespace
}  // namespace tovrel::init
