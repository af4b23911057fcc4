#pragma once
// Block devices as sysfs shows them, in a fixture tree for the init's tests: each one a
// directory under sys/devices with its sys/class/block link, as the kernel lays them out.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace tovrel::testing {

struct FakeSysfs {
  const TempTree& tree;

  static std::string dir_of(const std::string& name) {
    return name.starts_with("vd") ? "sys/devices/pci0000:00/0000:00:04.0/virtio1/block/" + name
                                  : "sys/devices/virtual/block/" + name;
  }

  void disk(const std::string& name, const std::string& dev) const {
    tree.write(dir_of(name) + "/dev", dev + "\n");
    tree.symlink("sys/class/block/" + name, "../../" + dir_of(name).substr(4));
  }

  // A device-mapper device over `below`.
  void mapped(const std::string& name, const std::string& dev, const std::string& mapping, const std::string& uuid,
              const std::vector<std::string>& below = {}) const {
    disk(name, dev);
    tree.write(dir_of(name) + "/dm/name", mapping + "\n");
    tree.write(dir_of(name) + "/dm/uuid", uuid.empty() ? "" : uuid + "\n");
    tree.mkdir(dir_of(name) + "/slaves");
    for (const auto& slave : below) {
      tree.symlink(dir_of(name) + "/slaves/" + slave,
                   std::filesystem::path(dir_of(slave)).lexically_relative(dir_of(name) + "/slaves").native());
    }
  }

  // An md array in the state `state` ("clean", "inactive"...).
  void array(const std::string& name, const std::string& dev, const std::string& state) const {
    disk(name, dev);
    tree.write(dir_of(name) + "/md/array_state", state + "\n");
  }
};

}  // namespace tovrel::testing
