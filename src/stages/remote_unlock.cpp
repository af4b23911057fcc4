/*
 * Checks the host's dropbear programs and the authorized keys file, makes an SSH host key on the
 * host when there is none, and adds the server, the keys and the account files to the image. apply
 * drives all of it, and the checks that only read come first, so that a bad configuration fails
 * before a key is made on the host. Key lines pass through image_authorized_keys, which puts the
 * forced options in front of each. The host key stays on the host between builds, so later images
 * carry the same one.
 */
#include "stages/remote_unlock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "formats/image_layout.h"
#include "formats/text.h"
#include "programs/host_programs.h"
#include "support/run_program.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

// The key types of dropbear 2022.83, as authorized_keys names them.
constexpr std::string_view kKeyTypes[] = {"ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256",
                                          "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                          "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};

bool is_key_type(std::string_view word) {
  return std::find(std::begin(kKeyTypes), std::end(kKeyTypes), word) != std::end(kKeyTypes);
}

// The length of the text before the first space, tab or `stop` outside double quotes.
size_t unquoted_span(std::string_view text, std::string_view stop) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The quote is toggled before the test, so blanks and stops between quotes are passed over: in
    // from="a b",no-pty with "," as stop the result is 10, the place of the comma. A quote left
    // open runs to the end of the text.
    if (text[i] == '"') quoted = !quoted;
    if (!quoted && (text[i] == ' ' || text[i] == '\t' || stop.find(text[i]) != std::string_view::npos)) return i;
  }
  return text.size();
}

// Walks the comma-separated options and compares each one's name in lower case, so Command="x"
// counts as well. A comma inside a quoted value does not start a new option, and the word command
// inside such a value is not taken for a name.
bool sets_command(std::string_view options) {
  while (!options.empty()) {
    const size_t end = unquoted_span(options, ",");
    // The smaller of the two ends keeps the name within this option: for no-pty,command="x" the
    // first = lies in the second option, so the name ends at the comma, as no-pty. Without any =
    // the find gives npos, and end wins.
    std::string name(options.substr(0, std::min(end, options.find('='))));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "command") return true;
    // Takes the comma off too; the last option has none, and remove_prefix must not go past the
    // end.
    options.remove_prefix(std::min(end + 1, options.size()));
  }
  return false;
}

// The host's program at `path`, or an error naming it and its package.
Result<void> need_program(const HostRoot& host, const char* path, std::string_view what) {
  if (host.is_regular_file(path)) return {};
  return fail("remote-unlock = ssh needs the host's " + std::string(what) + ": " + shown(host.resolve(path)) +
              " not found (install Debian's dropbear-bin)");
}

// Refuses a file that others could change before its text is read, then hands the text to
// image_authorized_keys. stat follows symbolic links, so type and mode are those of the file a
// link leads to.
Result<std::string> read_authorized_keys(const HostRoot& host, const std::string& file) {
  if (file.empty()) return fail("remote-unlock = ssh needs ssh-authorized-keys = <file> in tovrel.conf: no key could log in");
  const fs::path path = host.resolve(file);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return fail(Error::os(errno).context("failed to read ssh-authorized-keys file " + shown(path)));
  }
  if (!S_ISREG(st.st_mode)) return fail("ssh-authorized-keys file " + shown(path) + " is not a regular file");
  // The mask holds the write bits of group and others: 0644 and 0600 pass, while 0664 leaves 020
  // and is refused.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail("ssh-authorized-keys file " + shown(path) + " is writable by its group or others (mode " + mode +
                "): anyone who can write it could unlock this machine");
  }
  // Takes the name as configured, not `path`: read_file resolves it itself, and a second resolve
  // would put a root other than / in front twice.
  auto text = host.read_file(file);
  if (!text) return fail(std::move(text.error()).context("failed to read ssh-authorized-keys file " + shown(path)));
  return image_authorized_keys(*text, shown(path));
}

// Makes the host key under a name of its own first, so that two builds at once keep one key.
Result<void> make_host_key(const HostRoot& host) {
  const fs::path key = host.resolve(kHostKeyPath);
  std::error_code ec;
  fs::create_directories(key.parent_path(), ec);
  if (ec) return fail(Error::os(ec.value()).context("failed to create " + shown(key.parent_path())));
  // The process ID keeps builds that run at once on different names. A file left under this name
  // by an earlier process is removed before dropbearkey runs.
  const fs::path temp = key.string() + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  auto ran = run_program({.argv = {host.resolve(kDropbearKeyPath).string(), "-t", "ed25519", "-f", temp.string()},
                          .out = ProgramOutput::kDiscard,
                          .name = "dropbearkey"});
  if (!ran) return fail(std::move(ran.error()));
  // The error above means that there is no result of a run at all; this is a run that ended badly.
  // What it may have written is removed, and its own error output goes into the message.
  if (!ran->succeeded()) {
    ::unlink(temp.c_str());
    return fail("dropbearkey failed to make SSH host key " + shown(key) + " (" + ran->ending() +
                "): " + std::string(trim_white_space(lossy_utf8(ran->err))));
  }
  // link, unlike rename, never replaces a key that is already there. If two builds get here
  // together, the second sees EEXIST, which counts as success: its own key is dropped, and apply
  // reads the first one's from kHostKeyPath.
  const bool linked = ::link(temp.c_str(), key.c_str()) == 0 || errno == EEXIST;
  // Kept before the unlink below, which may change errno.
  const int saved = errno;
  ::unlink(temp.c_str());
  if (!linked) return fail(Error::os(saved).context("failed to create SSH host key " + shown(key)));
  return {};
}

}  // namespace

Result<std::string> image_authorized_keys(std::string_view text, std::string_view file) {
  std::string out;
  for (const auto& [number, raw] : numbered_lines(text)) {
    std::string_view line = trim_white_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const std::string at = "ssh-authorized-keys file " + std::string(file) + ", line " + std::to_string(number) + ": ";
    std::string_view options;
    // A first word that is no key type must be the options. For no-pty ssh-ed25519 AAAA me the
    // options become no-pty and the line goes on from ssh-ed25519. A lone unknown word leaves the
    // line empty, which the count of words below turns into an error.
    if (!is_key_type(line.substr(0, unquoted_span(line, "")))) {
      options = line.substr(0, unquoted_span(line, ""));
      line = trim_white_space(line.substr(options.size()));
    }
    const auto words = split_white_space(line);
    if (words.size() < 2 || !is_key_type(words[0])) {
      return fail(at + "no key dropbear can read (expected [options] <type> <base64 key> [comment])");
    }
    if (sets_command(options)) return fail(at + "sets command=, which the image sets to the unlock program itself");
    // The forced options come first, then the line's own after a comma, then type, key and comment
    // as written: no-pty ssh-ed25519 AAAA me ends as ...,no-X11-forwarding,no-pty ssh-ed25519 AAAA
    // me.
    out += kForcedKeyOptions;
    if (!options.empty()) out += "," + std::string(options);
    out += " " + std::string(line) + "\n";
  }
  if (out.empty()) return fail("ssh-authorized-keys file " + std::string(file) + " holds no key: no key could log in");
  return out;
}

std::optional<std::string> host_key_fingerprint(std::string_view output) {
  for (const auto line : split_at(output, "\n")) {
    const size_t at = line.find("SHA256:");
    // Both marks must be on one line, so a fingerprint line with another kind of hash gives
    // nothing, and apply then fails.
    if (line.starts_with("Fingerprint:") && at != std::string_view::npos) {
      return std::string(trim_white_space(line.substr(at)));
    }
  }
  return std::nullopt;
}

Result<void> RemoteUnlockModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  if (!config.remote_unlock_ssh) return {};
  const HostRoot& host = config.host;
  if (auto r = need_program(host, kDropbearPath, "dropbear"); !r) return r;
  if (auto r = need_program(host, kDropbearKeyPath, "dropbearkey"); !r) return r;
  auto keys = read_authorized_keys(host, config.ssh_authorized_keys);
  if (!keys) return fail(std::move(keys.error()));

  // symlink_status does not follow links, so a dangling link counts as present and no key is made
  // in its place; the test for a regular file below then refuses it.
  if (!fs::exists(fs::symlink_status(host.resolve(kHostKeyPath)))) {
    if (auto r = make_host_key(host); !r) return r;
  }
  if (!host.is_regular_file(kHostKeyPath)) return fail("SSH host key " + shown(host.resolve(kHostKeyPath)) + " is not a regular file");
  auto host_key = host.read_file(kHostKeyPath);
  if (!host_key) return fail(std::move(host_key.error()).context("failed to read SSH host key"));
  auto shown_key = run_program({.argv = {host.resolve(kDropbearKeyPath).string(), "-y", "-f", host.resolve(kHostKeyPath).string()},
                                .name = "dropbearkey"});
  if (!shown_key) return fail(std::move(shown_key.error()));
  const auto fingerprint = host_key_fingerprint(lossy_utf8(shown_key->out));
  // A clean exit is not enough: without a fingerprint to show, the user could not check the server
  // at the first login.
  if (!shown_key->succeeded() || !fingerprint) {
    return fail("dropbearkey cannot read SSH host key " + shown(host.resolve(kHostKeyPath)) + " (" + shown_key->ending() +
                "): " + std::string(trim_white_space(lossy_utf8(shown_key->err))));
  }

  if (auto r = add_host_programs({kDropbearPath}, host, context.plan.ld_so_conf_dirs, archive); !r) return r;
  archive.add_dir("/etc/dropbear", 0755);
  archive.add_file(kImageHostKeyPath, 0600, std::move(*host_key));
  archive.add_dir("/root", 0700);
  archive.add_dir("/root/.ssh", 0700);
  archive.add_file("/root/.ssh/authorized_keys", 0600, std::move(*keys));
  // root logs in with the unlock program as its shell: no login gets a shell it did not ask for.
  archive.add_file("/etc/passwd", 0644, std::string("root:*:0:0:root:/root:") + kUnlockProgramPath + "\n");
  archive.add_file("/etc/group", 0644, "root:x:0:\n");
  archive.add_file("/etc/shells", 0644, std::string(kUnlockProgramPath) + "\n/bin/sh\n");
  archive.add_file("/etc/nsswitch.conf", 0644, "passwd: files\ngroup: files\nshadow: files\n");
  archive.add_symlink(kUnlockProgramPath, "/init", 0777);
  archive.add_file(kRemoteUnlockPath, 0644, "ssh " + std::to_string(config.ssh_port) + "\n");
  context.diagnostics << "note: remote unlock: SSH host key " << *fingerprint << " (" << kHostKeyPath << "), port "
                      << config.ssh_port << "\n"
                      << std::flush;
  return {};
}

}  // namespace tovrel
