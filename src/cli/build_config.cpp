/*
 * Turns the command line, the environment and the host's configuration into the one BuildConfig.
 * The kernel version is settled and checked first, because the module directory's path is built
 * from it; the configuration is read next, and the module directory is looked up last. The first
 * failure ends the run of steps and is returned.
 */
#include "cli/build_config.h"


#include "formats/text.h"
#include "support/run_program.h"

namespace tovrel {
namespace {

// Runs `uname -r` from the search path: standard input from /dev/null, standard error discarded.
std::optional<std::string> uname_release() {
  // A program that cannot be run and one that reports failure count alike as no answer, so the
  // caller goes on to its last fallback.
  auto ran = run_program({.argv = {"uname", "-r"}, .search_path = true, .err = ProgramOutput::kDiscard});
  if (!ran || !ran->succeeded()) return std::nullopt;
  return std::string(trim_white_space(lossy_utf8(ran->out)));
}

}  // namespace

std::string resolve_kernel_version(const Cli& cli, const HostRoot& host) {
  if (cli.kernel_version) return *cli.kernel_version;
  // Text that is not UTF-8 is passed over in favour of `uname`. Text that trims to nothing is
  // still returned, and check_kernel_version then rejects it.
  if (auto text = host.read_file("/proc/sys/kernel/osrelease"); text && is_valid_utf8(*text)) {
    return std::string(trim_white_space(*text));
  }
  if (auto release = uname_release()) return *release;
  return "unknown";
}

Result<void> check_kernel_version(std::string_view version) {
  if (version.empty()) return fail("the kernel version is empty");
  // With "6.1/x" the module path would become "/lib/modules/6.1/x", a directory one level deeper.
  if (version.find('/') != std::string_view::npos) {
    return fail("kernel version " + shown(version) + " contains '/', which its module directory's and its image's "
                "names cannot hold");
  }
  return {};
}

Result<BuildConfig> make_build_config(Cli cli, const HostRoot& host, const BuildEnvironment& env) {
  std::string kernel_version = resolve_kernel_version(cli, host);
  if (auto r = check_kernel_version(kernel_version); !r) return fail(std::move(r.error()));
  // TOVREL_CONFIG names the one file to read, without the drop-ins.
  auto settings = env.config_file ? load_config_file(*env.config_file) : load_host_config(host);
  if (!settings) return fail(std::move(settings.error()));
  std::filesystem::path module_dir = "/lib/modules/" + kernel_version;
  if (!host.is_directory(module_dir)) return fail("kernel modules directory not found: " + shown(module_dir));
  // The values follow the order in which BuildConfig declares its members, so a member added in
  // the middle must be added here at the same place. `cli` can be moved from because the version
  // was copied out of it above.
  BuildConfig config{std::move(cli),
                     std::move(kernel_version),
                     std::move(module_dir),
                     settings->backend.value_or(Backend::Toybox),
                     host,
                     std::move(settings->programs),
                     std::move(settings->files),
                     std::move(settings->storage),
                     settings->microcode,
                     settings->rescue_shell,
                     std::move(settings->keymap),
                     std::move(settings->luks_tokens),
                     env.backend_dir ? std::optional<std::filesystem::path>(*env.backend_dir) : std::nullopt,
                     settings->drivers};
  config.remote_unlock_ssh = settings->remote_unlock_ssh;
  config.ssh_authorized_keys = std::move(settings->ssh_authorized_keys);
  config.ssh_port = settings->ssh_port;
  // Remote unlock needs the network.
  config.network = settings->network || settings->remote_unlock_ssh;
  return config;
}

}  // namespace tovrel
