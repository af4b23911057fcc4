/*
 * Checks what the storage stage puts in the image for md, LVM and LUKS: the layer list, each
 * layer's configuration, and its programs with their loader and libraries. Most tests lay a host
 * in a temporary tree, set the layers or let detection find them, run the stage and compare the
 * archive, split into files below etc/ and everything else. Others call storage_programs or
 * add_lvm_config directly, to try program lookup and LVM settings on much smaller hosts. The last
 * test compares whole archives byte for byte, to show that bringing a program twice changes
 * nothing.
 */
#include "stages/storage_setup.h"

#include <gtest/gtest.h>

#include <memory>

#include "stages/programs_stage.h"
#include "stages/lvm_config.h"
#include "support/archive_listing.h"
#include "support/elf_fixtures.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::ElfCompiler;
using testing::TempTree;

// The files of the archive below etc/, with their contents.
std::map<std::string, std::string> etc_files(const ArchiveBuilder& archive) {
  std::map<std::string, std::string> files;
  for (const auto& [path, entry] : archive.entries()) {
    // Only regular files are taken; a symlink or directory below etc/ would not show up here.
    if (const auto* file = std::get_if<File>(&entry); file && path.starts_with("etc/")) files[path] = file->data;
  }
  return files;
}

// The archive's entries outside etc/ other than directories, as entry_listing shows them.
std::map<std::string, std::string> program_files(const ArchiveBuilder& archive) {
  auto out = testing::entry_listing(archive);
  std::erase_if(out, [](const auto& item) { return item.first.starts_with("etc/"); });
  return out;
}

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// The ELF files of the storage host, compiled once: host path -> bytes.
const std::map<std::string, std::string>& storage_elf_files() {
  // A function-local static, so the compiler runs on first use only and the tests that need these
  // files share the bytes.
  static const auto files = [] {
    ElfCompiler cc;
    std::map<std::string, std::string> f;
    f["usr/lib64/ld-linux-x86-64.so.2"] = cc.shared_object("ld-linux-x86-64.so.2");
    f["usr/lib/x86_64-linux-gnu/libc.so.6"] = cc.shared_object("libc.so.6");
    // Libraries are built before what links against them, and each made() names one built above.
    // Moving an entry up past its dependency would break the build of the fixtures.
    f["usr/lib/x86_64-linux-gnu/libgcc_s.so.1"] = cc.shared_object("libgcc_s.so.1", {cc.made("libc.so.6")});
    // The file name carries the full version while the soname is libcryptsetup.so.12, the name
    // programs ask for. The two are joined by a symlink when the host is laid, so the stage has to
    // follow it and bring both.
    f["usr/lib/x86_64-linux-gnu/libcryptsetup.so.12.9.0"] =
        cc.shared_object("libcryptsetup.so.12", {cc.made("libc.so.6")});
    f["usr/lib/x86_64-linux-gnu/libdevmapper.so.1.02.1"] =
        cc.shared_object("libdevmapper.so.1.02.1", {cc.made("libc.so.6")});
    f["usr/sbin/cryptsetup"] = cc.program(kLoader, {cc.made("libcryptsetup.so.12"), cc.made("libc.so.6")});
    f["usr/sbin/lvm"] = cc.program(kLoader, {cc.made("libdevmapper.so.1.02.1"), cc.made("libc.so.6")});
    f["usr/sbin/mdadm"] = cc.program(kLoader, {cc.made("libc.so.6")});
    return f;
  }();
  return files;
}

// A merged-/usr host as Debian 12 lays it out (/sbin, /bin, /lib and /lib64 link into /usr) with
// the three programs compiled for it, lvm's other names linked to lvm; its root is LVM on LUKS
// (mapping "cryptroot").
void lay_storage_host(const TempTree& t) {
  // The targets are relative, so they resolve inside the temporary tree and not on the machine
  // that runs the tests.
  for (const auto* dir : {"bin", "sbin", "lib", "lib64"}) t.symlink(dir, std::string("usr/") + dir);
  for (const auto& [path, bytes] : storage_elf_files()) {
    // Programs and the loader are executable, other libraries are not. The expected listings rely
    // on these modes.
    t.write(path, bytes, path.starts_with("usr/sbin/") || path.starts_with("usr/lib64/") ? 0755 : 0644);
  }
  t.symlink("usr/lib/x86_64-linux-gnu/libcryptsetup.so.12", "libcryptsetup.so.12.9.0");
  t.symlink("usr/sbin/vgchange", "lvm");
  // The root is traced from here: / is device 254:1 on dm-1, whose uuid starts with LVM-; its
  // slaves directory leads to dm-0, whose uuid is that of LUKS device 0123, opened as cryptroot.
  t.write("proc/self/mountinfo", "29 1 254:1 / / rw - ext4 /dev/dm-1 rw\n");
  t.write("dev/dm-1", "");
  t.symlink("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  t.symlink("sys/class/block/dm-1", "../../devices/virtual/block/dm-1");
  t.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-cryptroot\n");
  t.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");
  t.write("sys/devices/virtual/block/dm-1/dm/uuid", "LVM-abc\n");
  t.symlink("sys/devices/virtual/block/dm-1/slaves/dm-0", "../../dm-0");
  // Only the first line belongs to the root. The backup line is there to show that detection
  // leaves other devices out.
  t.write("etc/crypttab", "cryptroot UUID=0123 none luks\nbackup UUID=4567 /etc/backup.key luks\n");
  t.write("etc/mdadm/mdadm.conf", "ARRAY /dev/md0 UUID=01:23:45:67\n");
}

TEST(StorageSetupModule, FilesOfEachLayer) {
  // Configured layers keep the order given, so Luks and Lvm give "luks lvm". Detection walks down
  // from the root filesystem, meets the logical volume before the LUKS device under it, and gives
  // "lvm luks". The crypttab appears only with detection, since only then is the root's line
  // known.
  const struct Case {
    std::string_view name;
    std::vector<StorageLayer> configured;
    bool no_auto;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"nothing configured or detected", {}, true, {}},
      {"md alone takes the host's mdadm.conf", {StorageLayer::Md}, true,
       {{"etc/initramfs/storage", "md\n"}, {"etc/mdadm/mdadm.conf", "ARRAY /dev/md0 UUID=01:23:45:67\n"}}},
      {"luks without detection has no crypttab", {StorageLayer::Luks, StorageLayer::Lvm}, true,
       {{"etc/initramfs/storage", "luks lvm\n"}, {"etc/lvm/lvm.conf", std::string(kImageLvmConf)}}},
      {"detection adds the layers and the root's crypttab line", {}, false,
       {{"etc/initramfs/storage", "lvm luks\n"},
        {"etc/lvm/lvm.conf", std::string(kImageLvmConf)},
        {"etc/crypttab", "cryptroot UUID=0123 none luks\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree host;
    lay_storage_host(host);
    BuildConfig config;
    config.host = HostRoot(host.root());
    config.storage = c.configured;
    config.cli.no_auto_root_modules = c.no_auto;
    // A new host and archive for each case, so no file from an earlier case can satisfy a later
    // one.
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
    EXPECT_EQ(etc_files(archive), c.want);
  }
}

// The host's LVM configuration goes in with what its system ID source reads; lvm.conf itself is
// merged (tests/stages/lvm_config_test.cpp), its other settings kept.
TEST(StorageSetupModule, HostsLvmConfiguration) {
  // Each case sets another system_id_source and lists the files that source needs in the image. A
  // file on the host that the source does not read stays out, as machine-id does for "none"; in
  // the profile directory README stays out because it has no .profile suffix. The setting is tried
  // both inside a global section and as global/system_id_source.
  const struct Case {
    std::string_view name;
    std::map<std::string, std::string> host;  // files beside lvm.conf
    std::string_view lvm_conf;
    std::map<std::string, std::string> want;  // etc/ files other than lvm.conf and initramfs/storage
    std::string_view error = "";
  } cases[] = {
      {"lvmlocal.conf and profiles as they are",
       {{"etc/lvm/lvmlocal.conf", "local {\n\tsystem_id = \"host1\"\n}\n"},
        {"etc/lvm/profile/thin-performance.profile", "allocation { thin_pool_chunk_size_policy = \"performance\" }\n"},
        {"etc/lvm/profile/README", "not a profile\n"}},
       "global { system_id_source = \"lvmlocal\" }\n",
       {{"etc/lvm/lvmlocal.conf", "local {\n\tsystem_id = \"host1\"\n}\n"},
        {"etc/lvm/profile/thin-performance.profile", "allocation { thin_pool_chunk_size_policy = \"performance\" }\n"}}},
      {"machineid", {{"etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       "global { system_id_source = \"machineid\" }\n", {{"etc/machine-id", "0123456789abcdef0123456789abcdef\n"}}},
      {"appmachineid", {{"etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       "global/system_id_source = \"appmachineid\"\n", {{"etc/machine-id", "0123456789abcdef0123456789abcdef\n"}}},
      {"file", {{"etc/lvm/id", "host2\n"}},
       "global {\n\tsystem_id_source = \"file\"\n\tsystem_id_file = \"/etc/lvm/id\"\n}\n", {{"etc/lvm/id", "host2\n"}}},
      {"uname: the host's name in a file", {{"proc/sys/kernel/hostname", "buildhost\n"}},
       "global { system_id_source = \"uname\" }\n", {{"etc/lvm/tovrel-system-id", "buildhost\n"}}},
      {"none", {{"etc/machine-id", "0123\n"}}, "global { system_id_source = \"none\" }\n", {}},
      {"machineid without /etc/machine-id", {}, "global { system_id_source = \"machineid\" }\n", {},
       "/etc/lvm/lvm.conf's global/system_id_source is \"machineid\": failed to read /etc/machine-id: No such file or "
       "directory (os error 2)"},
      {"file without system_id_file", {}, "global { system_id_source = \"file\" }\n", {},
       "global/system_id_source is \"file\" in /etc/lvm/lvm.conf, but global/system_id_file names no absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempTree host;
    host.write("etc/lvm/lvm.conf", c.lvm_conf);
    for (const auto& [path, text] : c.host) host.write(path, text);
    BuildConfig config;
    config.host = HostRoot(host.root());
    config.storage = {StorageLayer::Lvm};
    config.cli.no_auto_root_modules = true;
    ArchiveBuilder archive(0);
    // Calls the function and not the whole stage, so these hosts need no lvm program.
    const auto r = add_lvm_config(config.host, archive);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().chain(), c.error);
      continue;
    }
    ASSERT_OK(r);
    auto files = etc_files(archive);
    // Taken out before the comparison, because the merged text is checked by its settings. If the
    // file were missing, operator[] would give an empty string and the udev_sync check below would
    // fail.
    const std::string conf = files["etc/lvm/lvm.conf"];
    files.erase("etc/lvm/lvm.conf");
    EXPECT_EQ(files, c.want);
    // Wanted whatever the host's own settings are: none of these cases sets udev_sync, so the
    // merge must have put it in.
    EXPECT_NE(conf.find("udev_sync = 0"), std::string::npos) << conf;
    // The host's name is fixed at build time: it is written to a file, and the source is changed
    // from "uname" to "file" with system_id_file pointing there. Left as uname, LVM would take the
    // name of the booted image instead.
    if (c.name.starts_with("uname")) {
      EXPECT_EQ(lvm_config_value(conf, "global/system_id_source"), "file") << conf;
      EXPECT_EQ(lvm_config_value(conf, "global/system_id_file"), "/etc/lvm/tovrel-system-id") << conf;
    }
  }
}

// A system booted by an image without the crypttab line has its mapping open under another name
// than its crypttab's: the line is found by the LUKS UUID, and the image opens it by that name.
TEST(StorageSetupModule, CrypttabLineOfAMappingOpenUnderAnotherName) {
  TempTree host;
  lay_storage_host(host);
  // Replaces what lay_storage_host wrote: the mapping's name is now luks-0123-abcd, which no
  // crypttab line has, so matching by name would find nothing.
  host.write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123abcd-luks-0123-abcd\n");
  host.write("sys/devices/virtual/block/dm-0/dm/name", "luks-0123-abcd\n");
  host.write("etc/crypttab", "# installer\nsda5_crypt UUID=0123-ABCD none luks,discard\nbackup UUID=4567 none luks\n");
  BuildConfig config;
  config.host = HostRoot(host.root());
  ArchiveBuilder archive(0);
  ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
  // The UUID is 0123abcd in the mapping and 0123-ABCD in the crypttab, so dashes and case must not
  // count. The line goes in exactly as written, and the comment and the backup line stay out.
  EXPECT_EQ(etc_files(archive).at("etc/crypttab"), "sda5_crypt UUID=0123-ABCD none luks,discard\n");
}

// Works on one host that grows step by step, so each check depends on the files and plan left by
// those before it.
TEST(StorageSetupModule, ProgramsFoundOrNamedWhenMissing) {
  TempTree t;
  // mdadm is only in /sbin, while lvm is in both directories and must be taken from /usr/sbin,
  // which is searched first. The files are empty: for this lookup being an executable regular file
  // is enough.
  t.write("sbin/mdadm", "", 0755);
  t.write("usr/sbin/lvm", "", 0755);
  t.write("sbin/lvm", "", 0755);
  t.mkdir("usr/sbin/cryptsetup");  // a directory is no program
  const HostRoot host(t.root());
  StoragePlan plan;
  plan.layers = {StorageLayer::Md, StorageLayer::Lvm};
  const auto found = storage_programs(host, plan);
  ASSERT_OK(found);
  // Programs come in the order of the plan's layers, md before LVM.
  EXPECT_EQ(*found, (std::vector<std::string>{"/sbin/mdadm", "/usr/sbin/lvm"}));
  // lvm's checkers come when the host has them (thin-provisioning-tools links them to one program).
  t.write("usr/sbin/pdata_tools", "", 0755);
  // thin_check is listed under the name of the link, and pdata_tools itself is not. cache_check
  // points at nothing, so it counts as absent, and being optional it gives no error.
  t.symlink("usr/sbin/thin_check", "pdata_tools");
  t.symlink("usr/sbin/cache_check", "missing");
  const auto with_checkers = storage_programs(host, plan);
  ASSERT_OK(with_checkers);
  EXPECT_EQ(*with_checkers, (std::vector<std::string>{"/sbin/mdadm", "/usr/sbin/lvm", "/usr/sbin/thin_check"}));
  // Firmware RAID needs mdmon, where mdadm starts it from; md alone takes it when the host has it.
  plan.external_md_arrays = {"md126", "md127"};
  EXPECT_EQ(error_chain(storage_programs(host, plan)),
            "md array md126 has external metadata (firmware RAID), which needs mdmon, and the host has no /sbin/mdmon");
  // mdadm is an empty file here and names no path for mdmon, so /sbin/mdmon is expected. On this
  // host /sbin is a directory of its own, so a copy in /usr/sbin is not reachable by that path.
  t.write("usr/sbin/mdmon", "", 0755);  // not where mdadm looks
  EXPECT_FALSE(storage_programs(host, plan).has_value());
  t.write("sbin/mdmon", "", 0755);
  // The result is the same with and without external arrays once the host has mdmon: they decide
  // only whether its absence is an error.
  for (const bool external : {true, false}) {
    if (!external) plan.external_md_arrays.clear();
    const auto with_mdmon = storage_programs(host, plan);
    ASSERT_OK(with_mdmon);
    EXPECT_EQ(*with_mdmon, (std::vector<std::string>{"/sbin/mdadm", "/sbin/mdmon", "/usr/sbin/lvm", "/usr/sbin/thin_check"}));
  }

  // The only cryptsetup on this host is the directory made at the start, so the search passes it
  // over and goes through all four directories before it fails.
  plan.layers.push_back(StorageLayer::Luks);
  EXPECT_EQ(error_chain(storage_programs(host, plan)),
            "storage layer luks needs cryptsetup, which the host has in none of /usr/sbin, /sbin, /usr/bin, /bin");

  // The same failure through the stage itself. Detection is off, so the configured layer alone
  // asks for cryptsetup, and the stage hands on the message unchanged.
  BuildConfig config;
  config.host = host;
  config.storage = {StorageLayer::Luks};
  config.cli.no_auto_root_modules = true;
  ArchiveBuilder archive(0);
  EXPECT_EQ(error_chain(testing::apply_stage(StorageSetupModule(), config, archive)),
            "storage layer luks needs cryptsetup, which the host has in none of /usr/sbin, /sbin, /usr/bin, /bin");
}

// mdmon goes where the host's mdadm runs it from: the path it names as a string of its own
// (Debian 13's /usr/sbin/mdmon, Debian 12's /sbin/mdmon), else /sbin/mdmon.
TEST(StorageSetupModule, MdmonWhereTheHostsMdadmRunsIt) {
  // Imitates the strings inside a binary, each ended by a NUL. The lengths 6 and 9 keep those
  // NULs, which would otherwise cut the literals short; "./mdmon" has seven characters and a NUL
  // on each side. It is a relative name that must not be taken for the path.
  const auto mdadm = [](std::string_view path) { return std::string("mdadm\0", 6) + std::string(path) + std::string("\0./mdmon\0", 9); };
  // A path counts only if it is a whole string: "/usr/sbin/mdmon.static" contains /usr/sbin/mdmon
  // but goes on after it, so the default /sbin/mdmon applies. In the last case mdadm names a path
  // where the host has no file, and the copy in /sbin is no substitute.
  const struct Case {
    std::string_view name;
    bool merged;
    std::string mdadm;  // the bytes of /usr/sbin/mdadm
    std::string mdmon;  // where the host has it
    std::string want;   // mdmon's path, or the error
  } cases[] = {
      {"Debian 13: /usr/sbin/mdmon named", true, mdadm("/usr/sbin/mdmon"), "usr/sbin/mdmon", "/usr/sbin/mdmon"},
      {"Debian 12: /sbin/mdmon named", true, mdadm("/sbin/mdmon"), "usr/sbin/mdmon", "/sbin/mdmon"},
      {"not merged, /sbin/mdmon named", false, mdadm("/sbin/mdmon"), "sbin/mdmon", "/sbin/mdmon"},
      {"nothing named", true, "", "usr/sbin/mdmon", "/sbin/mdmon"},
      {"a longer string names no path", true, mdadm("/usr/sbin/mdmon.static"), "usr/sbin/mdmon", "/sbin/mdmon"},
      {"not merged, /usr/sbin/mdmon named, the host's elsewhere", false, mdadm("/usr/sbin/mdmon"), "sbin/mdmon",
       "md array md126 has external metadata (firmware RAID), which needs mdmon, and the host has no /usr/sbin/mdmon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempTree t;
    // With the link, a file written to usr/sbin/mdmon is also found as /sbin/mdmon, which is why
    // the merged cases can expect either path from one file.
    if (c.merged) t.symlink("sbin", "usr/sbin");
    t.write("usr/sbin/mdadm", c.mdadm, 0755);
    t.write(c.mdmon, "", 0755);
    StoragePlan plan;
    plan.layers = {StorageLayer::Md};
    plan.external_md_arrays = {"md126"};
    const auto programs = storage_programs(HostRoot(t.root()), plan);
    // `want` holds either a path or a message, told apart by the leading slash.
    if (!c.want.starts_with('/')) {
      EXPECT_EQ(error_chain(programs), c.want);
      continue;
    }
    ASSERT_OK(programs);
    EXPECT_EQ(*programs, (std::vector<std::string>{"/usr/sbin/mdadm", c.want}));
  }
}

// Each layer's program goes in at its host path (found through /usr/sbin, where the init looks
// first) with its loader and libraries; lvm's other names stay out, as the init runs lvm itself.
TEST(StorageSetupModule, ProgramsOfEachLayerWithWhatTheyNeed) {
  using Listing = std::map<std::string, std::string>;
  // What each image needs whatever its layers. libgcc_s.so.1 is in the list although none of the
  // programs links against it. The paths start with lib and lib64, not usr/, although the files
  // lie under usr/ on the host.
  const Listing libc = {{"lib64/ld-linux-x86-64.so.2", "file 0755"},
                        {"lib/x86_64-linux-gnu/libc.so.6", "file 0644"},
                        {"lib/x86_64-linux-gnu/libgcc_s.so.1", "file 0644"}};
  // A library reached through a symlink brings two entries, the link under the soname and the file
  // it points to.
  const Listing cryptsetup = {{"usr/sbin/cryptsetup", "file 0755"},
                              {"lib/x86_64-linux-gnu/libcryptsetup.so.12", "-> libcryptsetup.so.12.9.0"},
                              {"lib/x86_64-linux-gnu/libcryptsetup.so.12.9.0", "file 0644"}};
  const Listing lvm = {{"usr/sbin/lvm", "file 0755"}, {"lib/x86_64-linux-gnu/libdevmapper.so.1.02.1", "file 0644"}};
  const Listing mdadm = {{"usr/sbin/mdadm", "file 0755"}};
  // insert skips a key that is already there, so parts can be joined freely and a shared path is
  // listed once.
  const auto joined = [&](std::initializer_list<const Listing*> parts) {
    Listing all = libc;
    for (const auto* part : parts) all.insert(part->begin(), part->end());
    return all;
  };
  const struct Case {
    std::string_view name;
    std::vector<StorageLayer> configured;
    Listing want;
  } cases[] = {
      {"luks", {StorageLayer::Luks}, joined({&cryptsetup})},
      {"lvm", {StorageLayer::Lvm}, joined({&lvm})},
      {"md", {StorageLayer::Md}, joined({&mdadm})},
      {"all three share their libc", {StorageLayer::Luks, StorageLayer::Lvm, StorageLayer::Md},
       joined({&cryptsetup, &lvm, &mdadm})},
  };
  // One host serves all the cases, while each case fills its own archive.
  TempTree host;
  lay_storage_host(host);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildConfig config;
    config.host = HostRoot(host.root());
    config.storage = c.configured;
    config.cli.no_auto_root_modules = true;
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
    // The maps must be equal, so /usr/sbin/vgchange, a link to lvm on this host, would fail the
    // LVM cases if it went in.
    EXPECT_EQ(program_files(archive), c.want);
  }
  // The bytes are the host's.
  BuildConfig config;
  config.host = HostRoot(host.root());
  config.storage = {StorageLayer::Lvm};
  config.cli.no_auto_root_modules = true;
  ArchiveBuilder archive(0);
  ASSERT_OK(testing::apply_stage(StorageSetupModule(), config, archive));
  // The listings above show type and mode only; this compares the contents with what was compiled
  // for the host.
  EXPECT_EQ(std::get<File>(archive.entries().at("usr/sbin/lvm")).data, storage_elf_files().at("usr/sbin/lvm"));
}

// A program the configuration file names too, or a stage run twice, leaves the image as the
// storage layers alone make it: one entry per path, byte for byte the same archive.
TEST(StorageSetupModule, ProgramsBroughtTwiceAreHeldOnce) {
  TempTree host;
  lay_storage_host(host);
  BuildConfig config;
  config.host = HostRoot(host.root());
  config.storage = {StorageLayer::Luks, StorageLayer::Lvm};
  // The same two programs that the LUKS and LVM layers bring by themselves, so running both stages
  // adds each of them twice.
  config.programs = {"/usr/sbin/cryptsetup", "/usr/sbin/lvm"};
  config.cli.no_auto_root_modules = true;
  // Runs the given stages in order over one archive and returns it as cpio bytes. Comparing those
  // covers entry order and metadata as well as contents. The checks are EXPECT ones because a
  // fatal GoogleTest assertion returns without a value, which a lambda that returns a string does
  // not allow.
  const auto image = [&](const std::vector<const InitramfsModule*>& stages) {
    ArchiveBuilder archive(0);
    for (const auto* stage : stages) EXPECT_OK(testing::apply_stage(*stage, config, archive));
    StringSink sink;
    EXPECT_OK(archive.write_cpio(sink));
    return sink.data();
  };
  // The cases hold pointers to these two, so they must live until the loop is done. `storage` is
  // used twice in one case, so a run must leave nothing behind in the stage object that changes
  // the next.
  const StorageSetupModule storage;
  const ProgramsModule programs;
  const std::string alone = image({&storage});
  // Makes sure the reference image really holds a program; otherwise archives that are all empty
  // would compare equal and the test would prove nothing.
  ASSERT_TRUE(alone.find("usr/sbin/lvm") != std::string::npos);
  const struct Case {
    std::string_view name;
    std::vector<const InitramfsModule*> stages;
  } cases[] = {
      {"programs then storage, as the driver runs them", {&programs, &storage}},
      {"storage then programs", {&storage, &programs}},
      {"storage twice", {&storage, &storage}},
  };
  // The order of the stages must not matter either: whichever comes second finds the paths already
  // there and has to leave the archive as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image(c.stages), alone);
  }
}

}  // namespace
}  // namespace tovrel
