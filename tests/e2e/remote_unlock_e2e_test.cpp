// The built binary with remote-unlock = ssh: the image carries this machine's dropbear, which
// runs in it, a host key made once in the host's /etc/tovrel (a directory of the test's, bound
// over it) and never the machine's OpenSSH keys, and root's keys forced to the unlock program;
// what is missing or unsafe stops the build with one error line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/newc_reader.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempTree;

// The name follows from build(), which runs in work with kernel version 6.1.0. If the version
// changes there, it must change here too, or the checks that no image exists would pass without
// looking at the right path.
constexpr std::string_view kImage = "work/initramfs-linux-6.1.0.img";

// Keeps the lines that begin with "error: ", without their newline, so a test can compare the
// whole list and notice a second error. With "note: a\nerror: b", the first line ends at 7 and is
// dropped; the second runs from 8 to the end at 16 and is kept.
std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < err.size();) {
    // On a last line without a newline find() gives npos. Without the clamp to the size, at = end
    // + 1 would wrap to 0 and the loop would never end.
    const size_t end = std::min(err.find('\n', at), err.size());
    if (err.compare(at, 7, "error: ") == 0) lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

class RemoteUnlockE2e : public ::testing::Test {
 protected:
  // Lays the smallest host a build accepts: a modules.dep with no modules, a stub init and a
  // userland archive made from an empty directory. A failed ASSERT or a skip here keeps the test's
  // body from running.
  void SetUp() override {
    if (auto reason = testing::namespace_unavailable_reason()) GTEST_SKIP() << *reason;
    if (!fs::exists("/usr/sbin/dropbear")) GTEST_SKIP() << "no /usr/sbin/dropbear (scripts/setup installs dropbear-bin)";
    t_.write("modules/6.1.0/modules.dep", "");
    t_.write("share/init", "#!/bin/init\n", 0700);
    t_.mkdir("userland");
    t_.mkdir("share/backends");
    ASSERT_EQ(testing::run_command({"tar", "-cJf", t_.path("share/backends/toybox.tar.xz").string(), "-C",
                                    t_.path("userland").string(), "."})
                  .status,
              0);
    t_.mkdir("work");
    // Takes the place of /etc/tovrel and outlives a single build, which is how a second build in
    // the same test finds the first one's host key.
    t_.mkdir("host-tovrel");
    // The mount point of the bind, in an /etc laid over the machine's.
    t_.mkdir("etc/tovrel");
    // The empty passphrase keeps ssh-keygen from prompting. It writes admin and admin.pub, and the
    // tests use the public half.
    const RunResult keygen =
        testing::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "admin@test", "-f", t_.path("admin").string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
  }

  // Each call overwrites tovrel.conf, while work and host-tovrel carry over from the call before.
  RunResult build(const std::string& config, const std::string& before = "") {
    t_.write("tovrel.conf", config);
    testing::HostBinds binds;
    binds.lib_modules = t_.path("modules");
    binds.share_tovrel = t_.path("share");
    binds.etc = t_.path("etc");
    // The && runs the extra command only once the bind has succeeded: "mount -t tmpfs none
    // /usr/sbin" gives "mount --bind '...' /etc/tovrel && mount -t tmpfs none /usr/sbin".
    binds.before = "mount --bind '" + t_.path("host-tovrel").string() + "' /etc/tovrel" + (before.empty() ? "" : " && " + before);
    return testing::run_tovrel(binds, t_.path("work"), {"6.1.0", "--no-default-modules", "--no-auto-root-modules"},
                               {{"TOVREL_CONFIG", t_.path("tovrel.conf").string()},
                                {"TOVREL_BACKEND_DIR", t_.path("share/backends").string()}});
  }

  // Takes the path of the key file, not its text. Port 2222 appears again in the expected note and
  // in etc/initramfs/remote-unlock, so the three change together.
  std::string config(const std::string& keys) const {
    return "remote-unlock = ssh\nssh-authorized-keys = " + keys + "\nssh-port = 2222\n";
  }

  // gtest makes a new fixture for each test, so host-tovrel starts empty every time.
  TempTree t_;
};

TEST_F(RemoteUnlockE2e, WhatIsMissingOrUnsafeStopsTheBuild) {
  const std::string keys = t_.path("keys").string();
  const std::string key = testing::read_file(t_.path("admin.pub"));
  // The bad port's error lacks this prefix, because it comes from parsing tovrel.conf and not from
  // the stage.
  const std::string stage = "error: stage 'remote-unlock' failed: ";
  const struct Case {
    std::string name;
    std::string config;
    std::string keys;  // the key file's text; none when empty
    int mode = 0600;
    std::string error;
    std::string before = "";  // in the build's namespace
  } cases[] = {
      {"no dropbear on the host", config(keys), key, 0600,
       stage + "remote-unlock = ssh needs the host's dropbear: /usr/sbin/dropbear not found (install Debian's dropbear-bin)",
       "mount -t tmpfs none /usr/sbin"},
      {"no ssh-authorized-keys", "remote-unlock = ssh\n", key, 0600,
       stage + "remote-unlock = ssh needs ssh-authorized-keys = <file> in tovrel.conf: no key could log in"},
      {"no key file", config(keys + ".missing"), key, 0600,
       stage + "failed to read ssh-authorized-keys file " + keys + ".missing: No such file or directory (os error 2)"},
      {"a key file others can write", config(keys), key, 0602,
       stage + "ssh-authorized-keys file " + keys +
           " is writable by its group or others (mode 0602): anyone who can write it could unlock this machine"},
      {"a key file its group can write", config(keys), key, 0660,
       stage + "ssh-authorized-keys file " + keys +
           " is writable by its group or others (mode 0660): anyone who can write it could unlock this machine"},
      {"a directory", config(t_.path("host-tovrel").string()), key, 0600,
       stage + "ssh-authorized-keys file " + t_.path("host-tovrel").string() + " is not a regular file"},
      {"comments alone", config(keys), "# nobody yet\n\n", 0600,
       stage + "ssh-authorized-keys file " + keys + " holds no key: no key could log in"},
      {"a line that is no key", config(keys), key + "AAAAC3NzaC1lZDI1NTE5AAAAIO6BW8WPf4Su289tAoS9t94jP8GCgbA4qRogEVliprbA\n", 0600,
       stage + "ssh-authorized-keys file " + keys +
           ", line 2: no key dropbear can read (expected [options] <type> <base64 key> [comment])"},
      {"a key with its own command=", config(keys), "command=\"/bin/sh\" " + key, 0600,
       stage + "ssh-authorized-keys file " + keys + ", line 1: sets command=, which the image sets to the unlock program itself"},
      {"a bad port", "remote-unlock = ssh\nssh-authorized-keys = " + keys + "\nssh-port = 0\n", key, 0600,
       "error: failed to parse " + t_.path("tovrel.conf").string() + ": unsupported ssh-port '0' (a port number, 1 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.write("keys", c.keys, c.mode);
    // A mode given at a file's creation is cut by the umask: under 022, 0660 would become 0640 and
    // 0602 would become 0600, and neither case would test its refusal. chmod sets the exact bits.
    ASSERT_EQ(::chmod(t_.path("keys").c_str(), static_cast<mode_t>(c.mode)), 0);
    const RunResult r = build(c.config, c.before);
    EXPECT_EQ(r.status, 1) << r.err;
    // Comparing the whole list requires exactly one error line; lines of other kinds are left out
    // of the comparison.
    EXPECT_EQ(error_lines(r.err), std::vector<std::string>{c.error}) << r.err;
    EXPECT_FALSE(fs::exists(t_.path(kImage)));
  }
  // No build that stopped made a host key.
  EXPECT_TRUE(fs::is_empty(t_.path("host-tovrel")));
}

TEST_F(RemoteUnlockE2e, TheImageCarriesDropbearItsOwnHostKeyAndTheForcedKeys) {
  const std::string key = testing::read_file(t_.path("admin.pub"));
  // The leading comment must not reach the image's authorized_keys, and 0644 is accepted because
  // others may read the file but not write it.
  t_.write("keys", "# the admin\n" + key, 0644);
  const RunResult first = build(config(t_.path("keys").string()));
  ASSERT_EQ(first.status, 0) << first.err;

  // The host key was made once, 0600, and its fingerprint, as OpenSSH's ssh-keygen reads it, said.
  const fs::path host_key = t_.path("host-tovrel/dropbear_ed25519_host_key");
  struct stat st;
  ASSERT_EQ(::stat(host_key.c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const RunResult pub = testing::run_command({"dropbearkey", "-y", "-f", host_key.string()});
  ASSERT_EQ(pub.status, 0) << pub.err;
  // dropbearkey prints other text around the public key, so the one line that ssh-keygen can read
  // is cut out.
  const size_t line = pub.out.find("ssh-ed25519 ");
  ASSERT_NE(line, std::string::npos) << pub.out;
  t_.write("host.pub", pub.out.substr(line, pub.out.find('\n', line) - line) + "\n");
  const RunResult fingerprint = testing::run_command({"ssh-keygen", "-l", "-f", t_.path("host.pub").string()});
  ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
  // "SHA256:" is 7 characters and a 32-byte digest in unpadded base64 is 43, which makes 50.
  const std::string sha = fingerprint.out.substr(fingerprint.out.find("SHA256:"), 50);
  const std::string note = "note: remote unlock: SSH host key " + sha + " (/etc/tovrel/dropbear_ed25519_host_key), port 2222\n";
  EXPECT_NE(first.err.find(note), std::string::npos) << first.err;

  // The image: private, since it holds the host key.
  ASSERT_EQ(::stat(t_.path(kImage).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto archive = testing::zstd_decompress(t_.path(kImage));
  ASSERT_TRUE(archive);
  const auto records = testing::read_newc(*archive);
  ASSERT_TRUE(records);
  const auto by_name = testing::newc_by_name(*records);
  EXPECT_EQ(by_name.at("etc/dropbear/dropbear_ed25519_host_key").data, testing::read_file(host_key));
  EXPECT_EQ(by_name.at("etc/dropbear/dropbear_ed25519_host_key").mode & 07777, 0600u);
  // The key's text already ends in a newline, so this is the whole file: one line, with the forced
  // command and the restrictions before the key.
  EXPECT_EQ(by_name.at("root/.ssh/authorized_keys").data,
            "command=\"/usr/bin/tovrel-unlock\",no-port-forwarding,no-agent-forwarding,no-X11-forwarding " + key);
  EXPECT_EQ(by_name.at("root/.ssh/authorized_keys").mode & 07777, 0600u);
  EXPECT_EQ(by_name.at("root").mode & 07777, 0700u);
  // No password hashes to "*", so root cannot log in with one, and the shell is the unlock program
  // as well.
  EXPECT_EQ(by_name.at("etc/passwd").data, "root:*:0:0:root:/root:/usr/bin/tovrel-unlock\n");
  // In a newc archive a symlink's data is its target, so the unlock program is a link to /init.
  EXPECT_EQ(by_name.at("usr/bin/tovrel-unlock").data, "/init");
  EXPECT_EQ(by_name.at("etc/initramfs/remote-unlock").data, "ssh 2222\n");
  // Compares contents, not names, so a copied key would be found under any path. Keys this machine
  // does not have are passed over.
  for (const auto& [name, record] : by_name) {
    if (record.data.empty()) continue;
    for (const char* openssh : {"/etc/ssh/ssh_host_ed25519_key", "/etc/ssh/ssh_host_rsa_key", "/etc/ssh/ssh_host_ecdsa_key"}) {
      if (fs::exists(openssh)) {
        EXPECT_NE(record.data, testing::read_file(openssh)) << name;
      }
    }
  }

  // dropbear runs in the image with what it brought.
  t_.mkdir("image");
  // The shell returns the status of cpio, the pipe's last command, and cpio unpacks into the
  // working directory given as the second argument.
  const RunResult unpacked = testing::run_command(
      {"sh", "-c", "zstd -qdc '" + t_.path(kImage).string() + "' | cpio -idm --quiet --no-absolute-filenames"}, t_.path("image"));
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // Under chroot the loader and libraries can come only from the image, so a missing one would
  // keep the version from being printed.
  const RunResult version = testing::run_command({"chroot", t_.path("image").string(), "/usr/sbin/dropbear", "-V"});
  EXPECT_NE((version.out + version.err).find("Dropbear v"), std::string::npos) << version.out << version.err;

  // A second build keeps the key.
  const RunResult second = build(config(t_.path("keys").string()));
  ASSERT_EQ(second.status, 0) << second.err;
  // The note holds the first build's fingerprint, so finding it again shows the key was reused and
  // not made anew.
  EXPECT_NE(second.err.find(note), std::string::npos) << second.err;
  // The key is the directory's one entry: neither build left a temporary file or a second key
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t_.path("host-tovrel")), {}), 1);
}

}  // namespace
}  // namespace tovrel
