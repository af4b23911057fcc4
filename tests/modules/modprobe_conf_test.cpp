/*
 * Lays out small modprobe.d directories in a temporary host root and compares the whole text
 * host_modprobe_conf returns for a list of wanted modules.
 */
#include "modules/modprobe_conf.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

TEST(HostModprobeConf, KeepsOptionsAndBlacklistsOfTheImagesModules) {
  TempTree t;
  t.write("etc/modprobe.d/b.conf", "options loop max_loop=5\nblacklist nouveau\nblacklist btrfs\n");
  t.write("etc/modprobe.d/a.conf",
          "# a.conf is read first\noptions nvme-core default_ps_max_latency_us=0\noptions loop max_part=3\n"
          "install dm_mod /bin/false\noptions e1000e InterruptThrottleRate=1\n");
  t.write("etc/modprobe.d/c.conf.dpkg-old", "blacklist loop\n");
  t.mkdir("etc/modprobe.d/d.conf");                         // not a file: skipped
  t.symlink("etc/modprobe.d/e.conf", "/nonexistent-target");  // nor is a dangling link
  // Options of one module from several files join on one line in file name order, so max_part=3
  // from a.conf comes before max_loop=5 from b.conf. The file's nvme-core matches the wanted
  // nvme_core and comes out with the underscore, and ext4, which has no directive, adds nothing.
  const auto conf = host_modprobe_conf(HostRoot(t.root()), {"loop", "nvme_core", "btrfs", "ext4"});
  ASSERT_OK(conf);
  EXPECT_EQ(*conf,
            "options loop max_part=3 max_loop=5\noptions nvme_core default_ps_max_latency_us=0\nblacklist btrfs\n");
}

TEST(HostModprobeConf, NothingWithoutTheDirectoryOrAMatch) {
  TempTree t;
  const auto none = host_modprobe_conf(HostRoot(t.root()), {"loop"});
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");
  t.write("etc/modprobe.d/x.conf", "options snd_hda_intel power_save=1\n");
  const auto other = host_modprobe_conf(HostRoot(t.root()), {"loop"});
  ASSERT_OK(other);
  EXPECT_EQ(*other, "");
}

}  // namespace
}  // namespace tovrel
