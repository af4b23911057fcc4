// packaging/50-tovrel.install run by this machine's own kernel-install, in a private mount
// namespace whose /etc/kernel/install.d, /usr/lib/kernel/install.d, /boot and /usr/share/tovrel
// are fixture trees: a stand-in for update-image that records each build, Debian's plugin that
// links /boot/initrd.img-VERSION into the staging area, and a last plugin that records what was
// staged, which is what the boot loader entry or unified kernel image would get.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RunResult;
using testing::TempTree;

constexpr std::string_view kVersion = "6.1.0-test";

// Debian's systemd ships its linker as 85-initrd.install (252) or 55-initrd.install (257), with
// the same text; this machine's copy is used when it has one.
constexpr const char* kHostLinkers[] = {"/usr/lib/kernel/install.d/55-initrd.install",
                                        "/usr/lib/kernel/install.d/85-initrd.install"};
constexpr std::string_view kDebianLinker = R"(#!/bin/sh
set -eu
COMMAND="$1"
KERNEL_VERSION="$2"
INITRD_SRC="/boot/initrd.img-$KERNEL_VERSION"
[ "$COMMAND" = add ] || exit 0
[ "$#" -lt 5 ] || exit 0
if [ -e "$INITRD_SRC" ]; then
    ln -fs "$INITRD_SRC" "$KERNEL_INSTALL_STAGING_AREA"
else
    echo "$INITRD_SRC does not exist, not installing an initrd"
fi
)";

struct Plugin {
  std::string path;     // below the fixture root: etc/NAME or lib/NAME
  std::string content;  // "linker" for Debian's linker; "/dev/null" or "/gone" makes a link there
  int mode = 0755;
};

struct Case {
  const char* name;
  std::vector<Plugin> plugins;
  bool image_in_boot;
  std::string install_conf;  // more lines of install.conf
  std::optional<std::string> plugin_list;  // KERNEL_INSTALL_PLUGINS, names below the fixture root
  int builds;
  std::string staged;  // "NAME: CONTENT" lines, as the last plugin finds them
};

constexpr const char* kBuilt = "initrd: tovrel image\n";
const std::string kLinked = "initrd.img-" + std::string(kVersion) + ": kernel package image\n";

class KernelInstallPluginE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    if (testing::run_command({"sh", "-c", "command -v kernel-install"}).status != 0) GTEST_SKIP() << "no kernel-install";
    for (const char* dir : {"/etc/kernel/install.d", "/usr/lib/kernel/install.d"}) {
      if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is missing (run scripts/setup)";
    }
    linker_ = kDebianLinker;
    for (const char* linker : kHostLinkers) {
      if (fs::exists(linker)) linker_ = read_file(linker);
    }
    // systemd 252's kernel-install is a shell script; from 253 on it is a program.
    script_kernel_install_ = testing::run_command({"sh", "-c", "head -c 2 \"$(command -v kernel-install)\""}).out == "#!";
  }

  RunResult install(const TempTree& t, const Case& c) {
    const std::string root = t.root().string();
    t.mkdir("etc");
    t.mkdir("boot");
    t.mkdir("esp");
    t.write("vmlinuz", "kernel");
    t.write("lib/50-tovrel.install", read_file(TOVREL_SOURCE_DIR "/packaging/50-tovrel.install"), 0755);
    t.write("lib/99-record.install",
            "#!/bin/sh\n[ \"$1\" = add ] || exit 0\ncd \"$KERNEL_INSTALL_STAGING_AREA\"\n"
            "for f in initrd*; do [ -e \"$f\" ] && echo \"$f: $(cat \"$f\")\"; done > " + root + "/staged\nexit 0\n",
            0755);
    t.write("share/update-image", "#!/bin/sh\necho \"$1 $2\" >> " + root + "/builds\nprintf 'tovrel image' > \"$2\"\n",
            0755);
    t.write("conf/install.conf", "layout=other\n" + c.install_conf);
    for (const Plugin& p : c.plugins) {
      if (p.content == "/dev/null" || p.content == "/gone") {
        t.symlink(p.path, p.content);
      } else {
        t.write(p.path, p.content == "linker" ? linker_ : p.content, p.mode);
      }
    }
    if (c.image_in_boot) t.write("boot/initrd.img-" + std::string(kVersion), "kernel package image");

    const std::string script =
        "set -e\n"
        "mount --bind '" + root + "/etc' /etc/kernel/install.d\n"
        "mount --bind '" + root + "/lib' /usr/lib/kernel/install.d\n"
        "mount --bind '" + root + "/boot' /boot\n"
        "mount --bind '" + root + "/share' /usr/share/tovrel\n"
        "exec kernel-install add " + std::string(kVersion) + " '" + root + "/vmlinuz'\n";
    std::map<std::string, std::optional<std::string>> env = {
        {"KERNEL_INSTALL_CONF_ROOT", root + "/conf"},
        {"MACHINE_ID", "0123456789abcdef0123456789abcdef"},
        {"BOOT_ROOT", root + "/esp"},
        {"KERNEL_INSTALL_PLUGINS", std::nullopt},
    };
    if (c.plugin_list) {
      std::string list;
      for (const auto& word : {std::string("lib/50-tovrel.install"), *c.plugin_list, std::string("lib/99-record.install")}) {
        if (!word.empty()) list += root + "/" + word + " ";
      }
      env["KERNEL_INSTALL_PLUGINS"] = list;
    }
    return testing::run_command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, ".", env);
  }

  std::string linker_;
  bool script_kernel_install_ = false;
};

// The plugin builds unless Debian's linker, as kernel-install resolves the plugin directories,
// will put the kernel package's image in: then the staging area holds that image alone, and
// nothing was built. Whatever the case, the entry gets exactly one initrd.
TEST_F(KernelInstallPluginE2e, BuildsOnceAndStagesOneInitrd) {
  const std::string stub = "#!/bin/sh\nexit 0\n";
  const std::string copier = "#!/bin/sh\ncp /boot/initrd.img-\"$2\" /tmp/elsewhere 2>/dev/null || true\n";
  const std::string early = "#!/bin/sh\n[ \"$1\" = add ] && printf early > \"$KERNEL_INSTALL_STAGING_AREA/initrd-early\"\nexit 0\n";
  const Case cases[] = {
      {"no linker", {}, true, "", {}, 1, kBuilt},
      {"systemd 252's 85-initrd.install, image in /boot", {{"lib/85-initrd.install", "linker"}}, true, "", {}, 0, kLinked},
      {"systemd 257's 55-initrd.install, image in /boot", {{"lib/55-initrd.install", "linker"}}, true, "", {}, 0, kLinked},
      {"the linker, no image in /boot", {{"lib/55-initrd.install", "linker"}}, false, "", {}, 1, kBuilt},
      {"the linker masked with a link to /dev/null",
       {{"lib/55-initrd.install", "linker"}, {"etc/55-initrd.install", "/dev/null"}}, true, "", {}, 1, kBuilt},
      {"the linker masked with an empty file",
       {{"lib/55-initrd.install", "linker"}, {"etc/55-initrd.install", "", 0644}}, true, "", {}, 1, kBuilt},
      {"a dangling link over the linker", {{"lib/55-initrd.install", "linker"}, {"etc/55-initrd.install", "/gone"}},
       true, "", {}, 0, kLinked},
      // systemd 252 runs neither; from 253 on the file is passed over and the linker runs.
      {"a file over the linker that is not executable",
       {{"lib/85-initrd.install", "linker"}, {"etc/85-initrd.install", "linker", 0644}}, true, "", {},
       script_kernel_install_ ? 1 : 0, script_kernel_install_ ? kBuilt : kLinked},
      {"the linker replaced with a stub that only exits",
       {{"lib/55-initrd.install", "linker"}, {"etc/55-initrd.install", stub}}, true, "", {}, 1, kBuilt},
      {"an admin's copy of the linker in /etc", {{"etc/55-initrd.install", "linker"}}, true, "", {}, 0, kLinked},
      {"KERNEL_INSTALL_PLUGINS without the linker", {{"lib/55-initrd.install", "linker"}}, true, "", "", 1, kBuilt},
      {"KERNEL_INSTALL_PLUGINS with the linker elsewhere", {{"etc/other/55-initrd.install", "linker"}}, true, "",
       "etc/other/55-initrd.install", 0, kLinked},
      {"a plugin that reads the image but stages nothing", {{"lib/60-copy.install", copier}}, true, "", {}, 1, kBuilt},
      {"an initrd staged by an earlier plugin", {{"lib/40-early.install", early}}, true, "", {}, 0,
       "initrd-early: early\n"},
      {"another generator chosen", {}, true, "initrd_generator=other\n", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const RunResult r = install(t, c);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string builds = read_file(t.path("builds"));
    EXPECT_EQ(std::count(builds.begin(), builds.end(), '\n'), c.builds) << builds;
    EXPECT_EQ(read_file(t.path("staged")), c.staged) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tovrel
