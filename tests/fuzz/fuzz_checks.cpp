/*
 * Maps each fuzz target's name to the function that checks its bytes, and gives the checks their
 * one way to report a broken promise. The tar and ELF checks only pass their input on to the walks
 * in the included headers. Since require returns only when its condition holds, code after it may
 * rely on that condition.
 */
#include "fuzz/fuzz_checks.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/elf_walk.h"
#include "fuzz/tar_walk.h"

namespace tovrel::testing {

void check_tar_reader(std::string_view bytes) { walk_tar(bytes); }

void check_elf_reader(std::string_view bytes) { walk_elf(bytes); }

std::span<const FuzzTarget> fuzz_targets() {
  // Static, because the returned span points into this array after the call has ended.
  static constexpr FuzzTarget kTargets[] = {
      {"tar_reader", check_tar_reader},
      {"modules_dep", check_modules_dep},
      {"modules_softdep", check_modules_softdep},
      {"modules_alias", check_modules_alias},
      {"modules_builtin_modinfo", check_modules_builtin_modinfo},
      {"mountinfo", check_mountinfo},
      {"config", check_config},
      {"kernel_cmdline", check_kernel_cmdline},
      {"storage_cmdline", check_storage_cmdline},
      {"crypttab", check_crypttab},
      {"lvm_name", check_lvm_name},
      {"modprobe_conf", check_modprobe_conf},
      {"module_options", check_module_options},
      {"modinfo", check_modinfo},
      {"elf_reader", check_elf_reader},
      {"dlopen_note", check_dlopen_note},
      {"pe_stub", check_pe_stub},
      {"module_decompress", check_module_decompress},
      {"luks_header", check_luks_header},
  };
  return kTargets;
}

void require(bool ok, std::string_view what) {
  if (ok) return;
  // The precision bounds the output, as a string_view need not end in a NUL.
  std::fprintf(stderr, "broken contract: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tovrel::testing
