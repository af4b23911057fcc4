#pragma once
// A fake host tree for the detection tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/host.h"
#include "support/temp_tree.h"

namespace tovrel::testing {

// A host tree laid out as procfs and sysfs lay it out: /sys/class/block entries and the device,
// driver, module and subsystem links are relative symbolic links into /sys/devices, /sys/bus and
// /sys/module. Paths are host paths without the leading '/'.
class FakeHost {
 public:
  // A /proc/self/mountinfo with a few ordinary mounts around the root line.
  void mount_root(std::string_view fstype, std::string_view source) const {
    tree.write("proc/self/mountinfo",
               "22 29 0:21 / /proc rw,nosuid - proc proc rw\n"
               "29 1 8:2 / / rw,relatime shared:1 - " + std::string(fstype) + " " + std::string(source) +
                   " rw,errors=remount-ro\n"
                   "30 29 0:25 / /dev rw shared:2 - devtmpfs udev rw,size=4k\n");
  }

  // One more mount after mount_root's: `source` of `fstype` (numbered `dev`) on `point`.
  void add_mount(std::string_view point, std::string_view fstype, std::string_view source,
                 std::string_view dev = "254:0") const {
    std::ofstream(tree.path("proc/self/mountinfo"), std::ios::app)
        << "31 29 " << dev << " / " << point << " rw,relatime shared:3 - " << fstype << " " << source << " rw\n";
  }

  // A relative symbolic link at `at` pointing to `to`.
  void link(std::string_view at, std::string_view to) const {
    tree.symlink(at, std::filesystem::path(to).lexically_relative(std::filesystem::path(at).parent_path()).native());
  }

  // The block device `name` whose sysfs directory is `dir` (below sys/devices).
  void block(std::string_view name, std::string_view dir) const {
    tree.mkdir(dir);
    link("sys/class/block/" + std::string(name), dir);
  }

  // `dir` is bound to `driver` of `bus`, which the module `module` provides.
  void driver(std::string_view dir, std::string_view bus, std::string_view driver, std::string_view module) const {
    const std::string driver_dir = "sys/bus/" + std::string(bus) + "/drivers/" + std::string(driver);
    if (!std::filesystem::is_symlink(tree.path(driver_dir + "/module"))) {
      tree.mkdir("sys/module/" + std::string(module));
      link(driver_dir + "/module", "sys/module/" + std::string(module));
    }
    link(std::string(dir) + "/driver", driver_dir);
  }

  void subsystem(std::string_view dir, std::string_view bus) const {
    tree.mkdir("sys/bus/" + std::string(bus));
    link(std::string(dir) + "/subsystem", "sys/bus/" + std::string(bus));
  }

  HostRoot host() const { return HostRoot(tree.root()); }

  TempTree tree;
};

}  // namespace tovrel::testing
