#include "detect/luks_tokens.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "init/luks_header.h"

namespace tovrel {
namespace {

// Where cryptsetup looks for token plugins: Debian 12's libcryptsetup has /lib/x86_64-linux-gnu/
// cryptsetup built in, which the image holds as a directory of its own (not the host's link into
// /usr), so that path comes first; then other distributions'.
constexpr std::string_view kTokenDirs[] = {"/lib/x86_64-linux-gnu/cryptsetup", "/usr/lib/x86_64-linux-gnu/cryptsetup",
                                           "/usr/lib64/cryptsetup", "/usr/lib/cryptsetup"};
// The loader's default directories, where dlopen() finds a library by its name alone; the first
// is where the libraries' own dependencies are found too.
constexpr std::string_view kLibraryDirs[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                             "/usr/lib64", "/lib", "/usr/lib"};

// What systemd's plugins open with dlopen(): its TPM2 code the TSS2 ESYS, RC and MU libraries,
// the TCTI loader and the device TCTI it talks to /dev/tpmrm0 through; its FIDO2 code libfido2.
std::vector<std::string_view> run_time_libraries(LuksToken token) {
  if (token == LuksToken::Tpm2) {
    return {"libtss2-esys.so.0", "libtss2-rc.so.0", "libtss2-mu.so.0", "libtss2-tctildr.so.0",
            "libtss2-tcti-device.so.0"};
  }
  return {"libfido2.so.1"};
}

// "0123456789abcdef0123456789abcdef" as "01234567-89ab-cdef-0123-456789abcdef".
std::string hyphenated(const std::string& uuid) {
  if (uuid.size() != 32) return uuid;
  return uuid.substr(0, 8) + "-" + uuid.substr(8, 4) + "-" + uuid.substr(12, 4) + "-" + uuid.substr(16, 4) + "-" +
         uuid.substr(20);
}

Result<std::string> read_header(const HostRoot& host, const std::string& path) {
  std::ifstream in(host.resolve(path), std::ios::binary);
  std::string bytes(init::kLuks2JsonOffset, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return fail("failed to read " + path);
  const size_t size = init::luks2_header_size(bytes);
  if (size == 0) return bytes;  // LUKS1, no LUKS (no tokens), or a size luks2_tokens refuses
  bytes.resize(size);
  const auto rest = static_cast<std::streamsize>(size - init::kLuks2JsonOffset);
  if (!in.read(bytes.data() + init::kLuks2JsonOffset, rest)) return fail("failed to read the LUKS2 header of " + path);
  return bytes;
}

}  // namespace

Result<std::vector<LuksToken>> detect_luks_tokens(const HostRoot& host, const std::vector<std::string>& uuids) {
  std::vector<LuksToken> tokens;
  const auto add = [&](LuksToken token) {
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
  };
  for (const auto& uuid : uuids) {
    const std::string path = "/dev/disk/by-uuid/" + hyphenated(uuid);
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
  const std::string kind(luks_token_text(token));
  const auto find_in = [&](const auto& dirs, std::string_view name) -> Result<std::string> {
    std::string looked;
    for (const auto dir : dirs) {
      const std::string path = std::string(dir) + "/" + std::string(name);
      if (host.is_regular_file(path)) return path;
      looked += (looked.empty() ? "" : ", ") + std::string(dir);
    }
    return fail("LUKS token " + kind + " needs " + std::string(name) + ", which the host has in none of " + looked);
  };
  std::vector<std::string> paths;
  auto plugin = find_in(kTokenDirs, plugin_of(token));
  if (!plugin) return fail(std::move(plugin.error()));
  paths.push_back(std::move(*plugin));
  for (const auto library : run_time_libraries(token)) {
    auto path = find_in(kLibraryDirs, library);
    if (!path) return fail(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::string_view> token_modules(LuksToken token) {
  if (token == LuksToken::Tpm2) return {"tpm", "tpm_tis_core", "tpm_tis", "tpm_crb"};
  return {"hid_generic", "usbhid"};
}

std::string luks_tokens_text(const std::vector<LuksToken>& tokens) {
  std::string text;
  for (const auto token : tokens) text += (text.empty() ? "" : " ") + std::string(luks_token_text(token));
  return text;
}

}  // namespace tovrel
