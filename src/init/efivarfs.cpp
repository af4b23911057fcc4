/*
 * Reads one EFI variable by mounting efivarfs read-only for the length of a single file read.
 * read_efi_variable gathers the facts, efivarfs_step turns them into a decision without touching
 * the system, and the decision is then carried out: return nothing, mount at once, or wait for the
 * module loader first. The wait looks at /proc/filesystems and at the loader by turns and gives up
 * only when the loader has nothing more to offer or has gone quiet for too long.
 */
#include "init/efivarfs.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "formats/image_layout.h"
#include "formats/modinfo.h"
#include "formats/text.h"
#include "init/console.h"
#include "init/loader_wait.h"
#include "init/modules_load.h"
#include "init/read_file.h"

namespace tovrel::init {
namespace {

constexpr const char* kEfivars = "/sys/firmware/efi/efivars";
constexpr const char* kEfivarfs = "efivarfs";

// The tab before the name is part of the match, so a longer name that merely ends in "efivarfs"
// does not count. A file that cannot be read counts as a kernel without it.
bool kernel_has_efivarfs() {
  const std::string text = read_file("/proc/filesystems").value_or("");
  for (const auto line : split_at(text, "\n")) {
    if (line.ends_with(std::string("\t") + kEfivarfs)) return true;
  }
  return false;
}

bool image_has_efivarfs() {
  const auto paths = parse_modules_load(read_file(kModulesLoadPath).value_or(""));
  return std::any_of(paths.begin(), paths.end(),
                     [](const std::string& path) { return module_name_of_path(path) == kEfivarfs; });
}

// Waits until the kernel has efivarfs, or the loader has dealt with its module (and failed), or
// has ended, or has made no progress for the root's wait. True when the kernel has it.
bool load_efivarfs(ModuleLoader& loader, const BootOptions& boot) {
  loader.prefer_fs_types({kEfivarfs});
  // The larger of the two, so that a root wait of 0 still leaves one slow module its time. The
  // limit runs from the last progress, not from the start: with 30 s and a module finished at 25
  // s, the wait ends at 55 s at the earliest.
  const auto quiet_limit = std::max<ModuleLoader::Clock::duration>(std::chrono::seconds(boot.root_wait_seconds), kSlowModule);
  unsigned last_progress = loader.progress();
  auto last_news = ModuleLoader::Clock::now();
  SlowModuleNotice slow;
  for (;;) {
    if (kernel_has_efivarfs()) return true;
    // The module's end is told after the kernel has registered the file system: a last look.
    if (loader.dealt_with(kEfivarfs) || loader.idle()) return kernel_has_efivarfs();
    if (loader.progress() != last_progress) {
      last_progress = loader.progress();
      last_news = ModuleLoader::Clock::now();
    }
    // With root_wait_forever this way out is closed, and only the two checks above end the loop.
    if (!boot.root_wait_forever && ModuleLoader::Clock::now() - last_news >= quiet_limit) {
      say("warning: the module loader has loaded nothing for " + std::to_string(whole_seconds(quiet_limit)) +
          " s: not reading the EFI variables without efivarfs" + loader_state(loader));
      return false;
    }
    slow.check(loader);
    loader.wait(std::chrono::milliseconds(10));
  }
}

}  // namespace

// The first test that applies decides: without EFI variables the other facts do not matter, and a
// kernel that has efivarfs never waits for the module.
EfivarfsStep efivarfs_step(const EfivarfsFacts& facts) {
  if (!facts.efi_variables) return EfivarfsStep::Skip;
  if (facts.kernel_has_it) return EfivarfsStep::Mount;
  if (facts.image_has_module) return EfivarfsStep::LoadThenMount;
  return EfivarfsStep::Missing;
}

std::optional<std::string> read_efi_variable(const std::string& path, ModuleLoader& loader, const BootOptions& boot) {
  struct stat st;
  EfivarfsFacts facts;
  facts.efi_variables = ::stat(kEfivars, &st) == 0 && S_ISDIR(st.st_mode);
  if (facts.efi_variables) {
    facts.kernel_has_it = kernel_has_efivarfs();
    if (!facts.kernel_has_it) facts.image_has_module = image_has_efivarfs();
  }
  switch (efivarfs_step(facts)) {
    case EfivarfsStep::Skip:
      return std::nullopt;
    case EfivarfsStep::Missing: {
      // Static, so that the note appears once however many variables are read.
      static bool said = false;
      if (!said) note("no efivarfs in the kernel or the image: not reading the EFI variables");
      said = true;
      return std::nullopt;
    }
    case EfivarfsStep::LoadThenMount:
      if (!load_efivarfs(loader, boot)) return std::nullopt;
      break;
    case EfivarfsStep::Mount:
      break;
  }
  // The read is tried even when the mount fails, on whatever is at the path by then. Only a mount
  // made here is undone.
  const bool mounted = ::mount(kEfivarfs, kEfivars, kEfivarfs, MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) == 0;
  auto bytes = read_file(path);
  if (mounted) ::umount2(kEfivars, MNT_DETACH);
  return bytes;
}

}  // namespace tovrel::init
