/*
 * Runs RootSearch against fake block devices whose probes follow a script, so that a disk that
 * opens late or holds no known type can be played round by round. A parsed root= goes into the
 * search, look() asks the fakes, and shown() turns the answer into text to compare. The fakes also
 * count their probes, which lets tests check what was left unopened. A second fake adds device
 * numbers, links and extra nodes, for paths that name a device indirectly. The last table tests
 * the matching of names alone.
 */
#include "init/root_search.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::init {
namespace {

// Block devices whose probes answer from a script, one answer a call, the last one repeating;
// nothing stands for a device that cannot be opened yet (ENXIO while its disk spins up).
class ScriptedDevices : public BlockDevices {
 public:
  using Script = std::vector<std::optional<ProbeResult>>;
  explicit ScriptedDevices(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}

  // The map keeps the devices in name order, which settles which of two copies comes first: vda
  // before vdc. The number is the same for each device here; LinkedDevices gives them different
  // ones.
  std::vector<BlockDevice> list() const override {
    std::vector<BlockDevice> devices;
    for (const auto& [name, script] : scripts_) devices.push_back({name, "/dev/" + name, "254:0"});
    return devices;
  }
  bool is_block_device(const std::string& path) const override {
    return path.starts_with("/dev/") && scripts_.contains(path.substr(5));
  }
  std::optional<ProbeResult> probe(const std::string& path) const override {
    // Scripts are keyed by kernel name, without "/dev/". at() throws for a path that has no
    // script, so a probe of an unexpected path cannot pass unnoticed.
    const auto& script = scripts_.at(path.substr(5));
    size_t& calls = calls_[path];
    // With {kClosed, kClosed, kExt4} calls 0, 1 and 2 take their own entries and call 3 takes
    // min(3, 2) = 2, kExt4 again. A script needs at least one entry, since size() - 1 wraps around
    // at zero.
    return script[std::min(calls++, script.size() - 1)];
  }

  // Probes per full path, those that did not open included. It is mutable because probe() is
  // const, and public so that the tests can read it.
  mutable std::map<std::string, size_t> calls_;

 private:
  std::map<std::string, Script> scripts_;
};

constexpr const char* kUuid = "5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6f";
const std::optional<ProbeResult> kClosed;  // the device does not open yet
// Has a UUID, a label and a partition UUID, so the same device can be found by each of these tags.
const ProbeResult kExt4{"ext4", kUuid, "root", "0d5e7a8c"};
// The partition UUID stays set although the type is empty: PARTUUID= can match a partition whose
// content is unknown.
const ProbeResult kUnknown{"", "", "", "0d5e7a8c"};  // opens; no file system libblkid knows
const ProbeResult kOther{"xfs", "11111111-2222-3333-4444-555555555555", "data", ""};

struct Round {
  // Passed to look() in this round: whether a device that opens but has no known type may be
  // taken.
  bool take_untyped;
  std::string found;  // "path type", or "" for nothing
};

struct Case {
  const char* name;
  std::string root;
  // True when rootfstype= gives the type, so that an untyped device counts without waiting.
  bool type_named;
  std::map<std::string, ScriptedDevices::Script> devices;
  std::vector<Round> rounds;
};

std::string shown(const std::optional<RootDevice>& device) {
  if (!device) return "";
  // An untyped device leaves a space at the end, as in "/dev/vda ", which tells it from "" for
  // nothing found.
  std::string text = device->path + " " + device->fs_type;
  for (const auto& other : device->also_named) text += " also " + other;
  return text;
}

// The rounds of a row are successive looks by one search. In the copied UUID row vdb answers
// kUnknown first, which carries no UUID, so only vdc is named beside vda.
TEST(RootSearch, FindsTheDeviceOnceItOpensAndItsTypeIsKnown) {
  const Case cases[] = {
      {"a path whose disk is not ready waits until it opens",
       "/dev/vda", false, {{"vda", {kClosed, kClosed, kExt4}}},
       {{false, ""}, {false, ""}, {false, "/dev/vda ext4"}}},
      {"a path that opens without a known type waits for the loader's end",
       "/dev/vda", false, {{"vda", {kUnknown}}},
       {{false, ""}, {true, "/dev/vda "}}},
      {"rootfstype= makes an untyped path count at once", "/dev/vda", true, {{"vda", {kUnknown}}},
       {{false, "/dev/vda "}}},
      {"rootfstype= does not take a path that does not open", "/dev/vda", true, {{"vda", {kClosed, kExt4}}},
       {{true, ""}, {false, "/dev/vda ext4"}}},
      {"a path that is no block device is not probed", "/dev/nosuch", false, {{"vda", {kExt4}}},
       {{true, ""}}},
      {"a UUID on a device that opens late", "UUID=5F0C2D3E-7B1A-4C9E-8D2F-1A2B3C4D5E6F", false,
       {{"vda", {kClosed, kExt4}}, {"vdb", {kOther}}}, {{false, ""}, {false, "/dev/vda ext4"}}},
      {"a label among other devices", "LABEL=root", false, {{"sda", {kOther}}, {"sdb", {kExt4}}},
       {{false, "/dev/sdb ext4"}}},
      {"a PARTUUID whose partition holds no known type waits for the loader's end", "PARTUUID=0D5E7A8C", false,
       {{"vda1", {kUnknown}}}, {{false, ""}, {true, "/dev/vda1 "}}},
      // A second device with a copied UUID or label: the first is taken, the others named beside it.
      {"a copied UUID", std::string("UUID=") + kUuid, false,
       {{"sda", {kOther}}, {"vda", {kExt4}}, {"vdb", {kUnknown, kExt4}}, {"vdc", {kExt4}}},
       {{false, "/dev/vda ext4 also /dev/vdc"}}},
      {"a copied label", "LABEL=root", false, {{"vda", {kExt4}}, {"vdb", {kExt4}}}, {{false, "/dev/vda ext4 also /dev/vdb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevices devices(c.devices);
    const auto spec = parse_root_spec(c.root);
    ASSERT_TRUE(spec);
    // Made once per row, outside the loop over rounds, because the search and the scripts both
    // carry state from one look to the next.
    RootSearch search(*spec, c.type_named, devices);
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      EXPECT_EQ(shown(search.look(c.rounds[i].take_untyped)), c.rounds[i].found) << "round " << i;
    }
  }
}

// sda opens with another label and is ruled out for good after one probe. sdb has not opened, so
// it may still be the root and is tried in each of the three rounds.
TEST(RootSearch, DoesNotProbeAgainADeviceThatOpenedWithoutAMatch) {
  ScriptedDevices devices({{"sda", {kOther}}, {"sdb", {kClosed}}});
  const auto spec = parse_root_spec("LABEL=root");
  RootSearch search(*spec, false, devices);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(shown(search.look()), "");
  EXPECT_EQ(devices.calls_["/dev/sda"], 1u);
  EXPECT_EQ(devices.calls_["/dev/sdb"], 3u);
}

// A path names a device by its kernel name, a name udev would give it, or the number of a node
// that is there; a node of a device the kernel does not list is never opened.
class LinkedDevices : public ScriptedDevices {
 public:
  LinkedDevices(std::map<std::string, Script> scripts, std::map<std::string, std::vector<std::string>> links,
                std::map<std::string, std::string> nodes)
      : ScriptedDevices(std::move(scripts)), links_(std::move(links)), nodes_(std::move(nodes)) {}
  std::vector<BlockDevice> list() const override {
    auto devices = ScriptedDevices::list();
    // Numbers follow the position in name order: with the devices of the test below, dm-0 is
    // 254:0, dm-1 254:1, sda 254:2 and vda1 254:3. Adding a device there can shift the numbers
    // that the rows' nodes refer to.
    for (size_t i = 0; i < devices.size(); ++i) devices[i].dev = "254:" + std::to_string(i);
    return devices;
  }
  bool is_block_device(const std::string& path) const override {
    return ScriptedDevices::is_block_device(path) || nodes_.contains(path);
  }
  // An empty string means that no such node exists.
  std::string node_number(const std::string& path) const override {
    return nodes_.contains(path) ? nodes_.at(path) : "";
  }
  std::vector<std::string> links(const BlockDevice& device) const override {
    return links_.contains(device.name) ? links_.at(device.name) : std::vector<std::string>{};
  }

 private:
  std::map<std::string, std::vector<std::string>> links_;
  std::map<std::string, std::string> nodes_;
};

// The scripts know kernel names only, so for /dev/md/home (254:3) the search has to probe
// /dev/vda1 and still report the name root= used. Without a node of that name it reports the
// kernel's. The number 9:0 belongs to no listed device, so /dev/md0 finds nothing.
TEST(RootSearch, PathsNameDevicesByWhatTheyAre) {
  const std::map<std::string, std::vector<std::string>> links = {
      {"dm-0", {"/dev/mapper/cryptroot", "/dev/disk/by-id/dm-name-cryptroot"}},
      {"dm-1", {"/dev/mapper/vg-root", "/dev/vg/root"}},
      {"vda1", {"/dev/disk/by-id/virtio-disk-part1", "/dev/disk/by-path/pci-0000:00:04.0-part1"}},
  };
  const struct {
    const char* name;
    std::string root;
    std::map<std::string, std::string> nodes;  // nodes under /dev beyond those of the kernel names
    std::string found;
  } cases[] = {
      {"a link no udev made: the device by its own node", "/dev/disk/by-id/virtio-disk-part1", {}, "/dev/vda1 ext4"},
      {"by-path", "/dev/disk/by-path/pci-0000:00:04.0-part1", {}, "/dev/vda1 ext4"},
      {"a mapping before its name is made under /dev", "/dev/mapper/cryptroot", {}, "/dev/dm-0 ext4"},
      {"a mapping whose name is there: as root= names it", "/dev/mapper/cryptroot",
       {{"/dev/mapper/cryptroot", "254:0"}}, "/dev/mapper/cryptroot ext4"},
      {"an LV by its group's name", "/dev/vg/root", {}, "/dev/dm-1 ext4"},
      {"a node of another name, by its number", "/dev/md/home", {{"/dev/md/home", "254:3"}}, "/dev/md/home ext4"},
      {"a link that names no device", "/dev/disk/by-id/virtio-other", {}, ""},
      {"a node left by a device that is gone is not opened", "/dev/md0", {{"/dev/md0", "9:0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedDevices devices({{"dm-0", {kExt4}}, {"dm-1", {kExt4}}, {"sda", {kOther}}, {"vda1", {kExt4}}}, links, c.nodes);
    const auto spec = parse_root_spec(c.root);
    ASSERT_TRUE(spec);
    RootSearch search(*spec, false, devices);
    EXPECT_EQ(shown(search.look()), c.found);
    // Only the device named is opened.
    size_t probes = 0;
    // Summed over all devices, so a probe of a second one would make 2, and a row that finds
    // nothing must not have probed at all.
    for (const auto& [path, calls] : devices.calls_) probes += calls;
    EXPECT_EQ(probes, c.found.empty() ? 0u : 1u);
  }
}

// The root search and the choice of LUKS devices both match names with this; a device without a
// tag must not match an empty one ("LABEL=").
TEST(NamesDevice, Table) {
  // Has a type but no tags, to be set against specs whose value is empty.
  const ProbeResult untagged{"ext4", "", "", ""};
  const struct Case {
    const char* spec;
    const ProbeResult& found;
    bool want;
  } cases[] = {
      {"UUID=5F0C2D3E-7B1A-4C9E-8D2F-1A2B3C4D5E6F", kExt4, true},
      {"UUID=5f0c2d3e-7b1a-4c9e-8d2f-1a2b3c4d5e6", kExt4, false},
      {"PARTUUID=0D5E7A8C", kExt4, true},
      {"LABEL=root", kExt4, true},
      {"LABEL=ROOT", kExt4, false},
      {"UUID=", untagged, false},
      {"PARTUUID=", untagged, false},
      {"LABEL=", untagged, false},
      {"/dev/vda", untagged, true},
      {"/dev/vda1", kExt4, false},
      {"root", kExt4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto spec = parse_root_spec(c.spec);
    ASSERT_TRUE(spec);
    // The device's path is /dev/vda in each row. UUIDs and partition UUIDs match in either case
    // but only in full, labels match by exact case, and a bare "root" parses yet names no device.
    EXPECT_EQ(names_device(*spec, "/dev/vda", c.found), c.want);
  }
}

}  // namespace
}  // namespace tovrel::init
