#pragma once
// LUKS2 tokens in the image: which kinds a build brings (the luks-tokens setting, else those of
// the host's LUKS devices beneath its root and resume devices), and what each kind needs at boot:
// cryptsetup's token plugin, the libraries the plugin loads at run time without naming them in
// its dynamic section, and the drivers of the device.

#include <string>
#include <string_view>
#include <vector>

#include "cli/config_file.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// The kinds of token that the LUKS2 headers of the host's devices with the LUKS UUIDs `uuids`
// (as dm/uuid holds them: no hyphens) hold, each device read through /dev/disk/by-uuid/ (one
// without that link is left out). Fails naming a device whose header cannot be read.
Result<std::vector<LuksToken>> detect_luks_tokens(const HostRoot& host, const std::vector<std::string>& uuids);

// cryptsetup's plugin for the kind, as systemd builds it.
std::string plugin_of(LuksToken token);

// The host paths of the plugin and of the libraries it loads at run time, or an error naming the
// first one the host lacks and where it was looked for. The plugin is looked for in the token
// directories the host's libcryptsetup names, else in the first of the usual ones that has it;
// the libraries are those the dlopen notes of the plugin's closure name for the kind (else a
// fixed list) and those the TSS2 stack opens itself, each in the first library directory that
// has it. Fails too on a closure that add_host_programs would refuse or a note it cannot read.
Result<std::vector<std::string>> token_host_files(const HostRoot& host, LuksToken token);

// The same with the directories of the host's /etc/ld.so.conf already read (ld_so_conf_dirs).
Result<std::vector<std::string>> token_host_files(const HostRoot& host, LuksToken token,
                                                  const std::vector<std::string>& conf_dirs);

// The modules of the kind's device, each taken when the kernel has it (a stock kernel builds the
// TPM drivers in).
std::vector<std::string_view> token_modules(LuksToken token);

// "tpm2 fido2": the text of etc/initramfs/luks-tokens, which tells the init what to try.
std::string luks_tokens_text(const std::vector<LuksToken>& tokens);

}  // namespace tovrel
