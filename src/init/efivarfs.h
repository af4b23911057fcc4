#pragma once
// Reading an EFI variable at boot through efivarfs, which Debian's kernels have as a module: the
// init asks the module loader for it first and waits for it, only on a machine whose firmware
// offers EFI variables (/sys/firmware/efi/efivars is there), so that a BIOS boot of the same
// image neither waits nor says anything.

#include <optional>
#include <string>

#include "init/boot_options.h"
#include "init/module_loader.h"

namespace tovrel::init {

// What the init has, and what it does to mount efivarfs for a read.
struct EfivarfsFacts {
  bool efi_variables = false;     // /sys/firmware/efi/efivars is there
  bool kernel_has_it = false;     // /proc/filesystems lists efivarfs
  bool image_has_module = false;  // the image's modules.load names efivarfs
};

enum class EfivarfsStep {
  Skip,           // no EFI variables on this machine: nothing to read, nothing said
  Mount,          // the kernel has efivarfs
  LoadThenMount,  // the module loader is asked for efivarfs first, and waited for
  Missing,        // EFI variables, but neither the kernel nor the image has efivarfs
};

EfivarfsStep efivarfs_step(const EfivarfsFacts& facts);

// The bytes of the efivarfs file `path` (below /sys/firmware/efi/efivars), with efivarfs mounted
// for the read alone (the real root's systemd mounts it as it wants it). On a machine with EFI
// variables the efivarfs module is loaded first when the kernel lacks it, waited for as the root
// is (no limit while the loader makes progress; `boot`'s root wait once it makes none). Nothing
// when the variable is not there or cannot be read; a machine with EFI variables and no efivarfs
// gets one line that says so.
std::optional<std::string> read_efi_variable(const std::string& path, ModuleLoader& loader, const BootOptions& boot);

}  // namespace tovrel::init
