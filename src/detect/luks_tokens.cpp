#include "detect/luks_tokens.h"

#include <algorithm>
#include <filesystem>

#include "detect/host_crypttab.h"
#include "formats/luks_header.h"
#include "programs/dlopen_note.h"
#include "programs/host_programs.h"
#include "programs/library_search.h"
#include "formats/text.h"

namespace tovrel {
namespace {

// Where cryptsetup looks for token plugins: the directory libcryptsetup was built with. Debian
// 12's has /lib/x86_64-linux-gnu/cryptsetup built in, which the image holds as a directory of its
// own (not the host's link into /usr); Debian 13's /usr/lib/x86_64-linux-gnu/cryptsetup; then
// other distributions'.
constexpr std::string_view kTokenDirs[] = {"/lib/x86_64-linux-gnu/cryptsetup", "/usr/lib/x86_64-linux-gnu/cryptsetup",
                                           "/usr/lib64/cryptsetup", "/usr/lib/cryptsetup"};
constexpr std::string_view kLibCryptsetup = "libcryptsetup.so.12";
// The loader's default directories, where dlopen() finds a library by its name alone; the first
// is where the libraries' own dependencies are found too.
constexpr std::string_view kLibraryDirs[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                             "/usr/lib64", "/lib", "/usr/lib"};

// The feature of systemd's dlopen notes that a kind of token needs.
std::string_view note_feature(LuksToken token) { return token == LuksToken::Tpm2 ? "tpm" : "fido2"; }

// What systemd's plugins open with dlopen() when no dlopen note of their objects names the
// token's feature (systemd before 256, as Debian 12's 252): its TPM2 code the TSS2 ESYS, RC and
// MU libraries, its FIDO2 code libfido2.
std::vector<std::string_view> unnoted_libraries(LuksToken token) {
  if (token == LuksToken::Tpm2) return {"libtss2-esys.so.0", "libtss2-rc.so.0", "libtss2-mu.so.0"};
  return {"libfido2.so.1"};
}

// What the TPM2 stack opens itself, which no note of systemd's names: ESYS opens the TCTI loader,
// and the loader the device TCTI it talks to /dev/tpmrm0 through.
std::vector<std::string_view> tss2_libraries(LuksToken token) {
  if (token == LuksToken::Tpm2) return {"libtss2-tctildr.so.0", "libtss2-tcti-device.so.0"};
  return {};
}

// The token directories the host's libcryptsetup names in its read-only data, in kTokenDirs'
// order; none when the host has no libcryptsetup or it names none of them. Asking the library
// rather than guessing from the host's layout or release: Debian 12 and 13 both link /lib into
// /usr, and only the library knows which of the two paths it opens. A directory is counted only
// as a whole C string (a NUL on each side), since /lib/x86_64-linux-gnu/cryptsetup is also the
// tail of the /usr one.
std::vector<std::string_view> named_token_dirs(const HostRoot& host) {
  std::vector<std::string_view> named;
  for (const auto dir : kLibraryDirs) {
    const std::string path = std::string(dir) + "/" + std::string(kLibCryptsetup);
    if (!host.is_regular_file(path)) continue;
    const auto bytes = host.read_file(path);
    if (!bytes) break;
    for (const auto token_dir : kTokenDirs) {
      if (holds_c_string(*bytes, token_dir)) named.push_back(token_dir);
    }
    break;
  }
  return named;
}

Result<std::string> read_header(const HostRoot& host, const std::string& path) {
  std::string bytes = init::read_luks_header(host.resolve(path).string());
  if (bytes.size() < init::kLuks2JsonOffset) return fail("failed to read " + path);
  // A size of 0: LUKS1, no LUKS (no tokens), or a size luks2_tokens refuses.
  const size_t size = init::luks2_header_size(bytes);
  if (size != 0 && bytes.size() < size) return fail("failed to read the LUKS2 header of " + path);
  return bytes;
}

}  // namespace

Result<std::vector<LuksToken>> detect_luks_tokens(const HostRoot& host, const std::vector<std::string>& uuids) {
  std::vector<LuksToken> tokens;
  const auto add = [&](LuksToken token) {
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
  };
  for (const auto& uuid : uuids) {
    const std::string path = "/dev/disk/by-uuid/" + hyphenated_uuid(uuid).value_or(uuid);
    // Without udev's link (a host without udev) the device is not known by its UUID here.
    std::error_code ec;
    if (!std::filesystem::exists(host.resolve(path), ec)) continue;
    auto header = read_header(host, path);
    if (!header) return fail(std::move(header.error()));
    auto found = init::luks2_tokens(*header);
    if (!found) return fail(std::move(found.error()).context("failed to read the LUKS2 tokens of " + path));
    if (found->tpm2) add(LuksToken::Tpm2);
    if (found->fido2) add(LuksToken::Fido2);
  }
  return tokens;
}

std::string plugin_of(LuksToken token) {
  return "libcryptsetup-token-systemd-" + std::string(luks_token_text(token)) + ".so";
}

Result<std::vector<std::string>> token_host_files(const HostRoot& host, LuksToken token) {
  return token_host_files(host, token, ld_so_conf_dirs(host));
}

Result<std::vector<std::string>> token_host_files(const HostRoot& host, LuksToken token,
                                                  const std::vector<std::string>& conf_dirs) {
  const std::string kind(luks_token_text(token));
  const auto find_in = [&](const auto& dirs, std::string_view name) -> Result<std::string> {
    for (const auto dir : dirs) {
      const std::string path = std::string(dir) + "/" + std::string(name);
      if (host.is_regular_file(path)) return path;
    }
    return fail("LUKS token " + kind + " needs " + std::string(name) + ", which the host has in none of " +
                join(dirs, ", "));
  };
  std::vector<std::string> paths;
  const auto named = named_token_dirs(host);
  auto plugin = named.empty() ? find_in(kTokenDirs, plugin_of(token)) : find_in(named, plugin_of(token));
  if (!plugin && !named.empty()) {
    return fail("LUKS token " + kind + " needs " + plugin_of(token) + " in " + join(named, ", ") +
                ", where the host's " + std::string(kLibCryptsetup) + " looks for token plugins, and the host has none there");
  }
  if (!plugin) return fail(std::move(plugin.error()));
  paths.push_back(*plugin);

  // The libraries the plugin's objects say they open, for the token's feature at any priority
  // (systemd marks its TPM2 and FIDO2 libraries "suggested", since most of its programs can do
  // without them, but this plugin cannot) and whatever one of them requires; not the rest of
  // what libsystemd-shared may open for its other programs.
  auto closure = host_closure(*plugin, host, conf_dirs);
  if (!closure) return fail(std::move(closure.error()).context("LUKS token " + kind));
  std::vector<std::string> wanted;
  bool noted = false;  // whether a note names the token's feature: else the fixed list
  for (const auto& object : *closure) {
    const auto real = host.canonical(object);
    auto bytes = host.read_file(real.value_or(object));
    if (!bytes) return fail(std::move(bytes.error()).context("LUKS token " + kind + ": failed to read " + object));
    auto deps = parse_dlopen_notes(*bytes);
    if (!deps) {
      return fail(std::move(deps.error()).context("LUKS token " + kind + ": cannot read the dlopen notes of " + object));
    }
    for (const auto& dep : *deps) {
      noted |= dep.feature == note_feature(token);
      if (dep.feature != note_feature(token) && dep.priority != DlopenPriority::Required) continue;
      // The sonames are alternatives, tried in order: the first the host has is the one opened.
      std::optional<std::string> found;
      for (const auto& soname : dep.sonames) {
        if (auto path = find_in(kLibraryDirs, soname)) {
          found = std::move(*path);
          break;
        }
      }
      if (!found) {
        return fail("LUKS token " + kind + " needs " + join(dep.sonames, " or ") + " (named in the dlopen notes of " +
                    object + "), which the host has in none of " + join(kLibraryDirs, ", "));
      }
      wanted.push_back(std::move(*found));
    }
  }
  std::vector<std::string_view> fixed = tss2_libraries(token);
  if (!noted) {
    const auto unnoted = unnoted_libraries(token);
    fixed.insert(fixed.begin(), unnoted.begin(), unnoted.end());
  }
  for (const auto library : fixed) {
    auto path = find_in(kLibraryDirs, library);
    if (!path) return fail(std::move(path.error()));
    wanted.push_back(std::move(*path));
  }
  for (auto& path : wanted) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string_view> token_modules(LuksToken token) {
  if (token == LuksToken::Tpm2) return {"tpm", "tpm_tis_core", "tpm_tis", "tpm_crb"};
  return {"hid_generic", "usbhid"};
}

std::string luks_tokens_text(const std::vector<LuksToken>& tokens) {
  return join(tokens, " ", luks_token_text);
}

}  // namespace tovrel
