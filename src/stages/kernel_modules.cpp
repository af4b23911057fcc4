#include "stages/kernel_modules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "detect/requested_modules.h"
#include "firmware/module_firmware.h"
#include "stages/efivarfs_request.h"
#include "formats/image_layout.h"
#include "formats/modinfo.h"
#include "modules/modprobe_conf.h"
#include "modules/module_decompress.h"
#include "modules/module_graph.h"
#include "modules/module_name.h"
#include "modules/soft_deps.h"
#include "support/files.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFileMode = 0644;
constexpr std::string_view kMetadataFiles[] = {"modules.builtin", "modules.builtin.modinfo", "modules.order"};

struct ModuleFile {
  std::string name;  // the module path without its compression suffix
  std::string data;
};

// The bytes of module `path` (a modules.dep key) as they go into the image: a compressed one
// decompressed, named without its compression suffix.
Result<ModuleFile> read_module(const BuildConfig& config, const std::string& path) {
  const fs::path source = config.module_dir / path;
  const fs::path real = config.host.resolve(source);
  if (const auto form = module_compression(path)) {
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_os("failed to open compressed module " + shown(source), errno);
    auto data = decompress_fd(fd, *form);
    ::close(fd);
    if (!data) {
      return fail(std::move(data.error())
                      .context("failed to decompress " + std::string(compression_name(*form)) + " module " +
                               shown(source)));
    }
    std::string_view name = path;
    const std::string_view suffix = compression_suffix(*form);
    while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    return ModuleFile{std::string(name), std::move(*data)};
  }
  auto data = read_whole_file(real);
  if (!data) return fail(std::move(data.error()).context("failed to read module " + shown(source)));
  return ModuleFile{path, std::move(*data)};
}

}  // namespace

Result<void> KernelModulesModule::apply(const BuildContext& context, ArchiveBuilder& archive) const {
  const BuildConfig& config = context.config;
  auto graph = ModuleGraph::load(config.host, config.module_dir);
  if (!graph) return fail(std::move(graph.error()));
  std::vector<std::string> always;
  std::vector<std::string> requests =
      build_requested_modules(config, context.plan.detection, *graph, context.diagnostics, &always);
  // First in the load list, so that the init, which waits for it before the root, gets it at once;
  // only a kernel that has it as a module.
  if (image_wants_efivarfs(config, context.plan) && graph->by_name().contains(std::string(kEfivarfsModule))) {
    if (auto efivarfs = graph->resolve_request(kEfivarfsModule); efivarfs && *efivarfs) {
      requests.insert(requests.begin(), std::move(**efivarfs));
    }
  }
  if (requests.empty()) {
    archive.add_file(kModulesLoadPath, kFileMode, "");
    return {};
  }

  // Soft dependencies join the walk only when depmod recorded them.
  auto softdeps = SoftDepIndex::load(config.host, config.module_dir);
  if (!softdeps) return fail(std::move(softdeps.error()));
  std::optional<SoftDepResolver> resolver;
  if (*softdeps) resolver.emplace(*graph, **softdeps, context.diagnostics);
  auto ordered = walk_requests(*graph, requests, resolver ? &*resolver : nullptr);
  if (!ordered) return fail(std::move(ordered.error()));

  const std::string image_dir = std::string(kModulesDir) + "/" + config.kernel_version + "/";
  std::string load_list;
  std::set<std::string> names;
  std::set<std::string> firmware;
  for (const std::string& path : *ordered) {
    names.insert(normalize_module_name(path));
    auto module = read_module(config, path);
    if (!module) return fail(std::move(module.error()));
    if (const auto info = init::parse_modinfo(module->data)) firmware.insert(info->firmware.begin(), info->firmware.end());
    const std::string image_path = image_dir + module->name;
    archive.add_file(image_path, kFileMode, std::move(module->data));
    load_list += image_path + "\n";
  }

  for (const std::string_view file : kMetadataFiles) {
    const fs::path source = config.module_dir / file;
    if (!config.host.is_regular_file(source)) continue;
    auto data = config.host.read_file(source);
    if (!data) return fail(std::move(data.error()).context("failed to read " + shown(source)));
    archive.add_file(image_dir + std::string(file), kFileMode, std::move(*data));
  }
  archive.add_file(kModulesLoadPath, kFileMode, std::move(load_list));
  // The init loads the rest of the list only when the machine asks for it.
  std::string always_text;
  for (const auto& name : always) {
    if (names.contains(name)) always_text += name + "\n";
  }
  if (!always_text.empty()) archive.add_file(kModulesAlwaysPath, kFileMode, std::move(always_text));

  // What the host's modprobe would give these modules, when the image is made for this host.
  if (!config.cli.no_auto_root_modules) {
    auto conf = host_modprobe_conf(config.host, names);
    if (!conf) return fail(std::move(conf.error()));
    if (!conf->empty()) archive.add_file(kImageModprobeConf, kFileMode, std::move(*conf));
  }

  auto missing = add_firmware(config.host, firmware_forms(config.host, config.kernel_version), firmware, archive);
  if (!missing) return fail(std::move(missing.error()));
  context.diagnostics << missing_firmware_note(*missing) << std::flush;
  return {};
}

}  // namespace tovrel
