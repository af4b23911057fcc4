#pragma once
// The checks behind the fuzz targets. A fuzz target runs its check on every input it makes up; the
// test suite runs it on every input of the target's kept corpus, tests/data/<name>_corpus. A check
// hands the bytes to the real parser as the program would and aborts, naming the broken promise,
// when the parser breaks its contract. An input the parser rejects is fine.

#include <span>
#include <string_view>

namespace tovrel::testing {

using FuzzCheck = void (*)(std::string_view bytes);

struct FuzzTarget {
  std::string_view name;  // the fuzz program is <name>_fuzz
  FuzzCheck check;
};

// A backend archive, walked entry by entry with every payload read.
void check_tar_reader(std::string_view bytes);
// modules.dep; every module's dependency walk.
void check_modules_dep(std::string_view bytes);
// modules.softdep, modules.alias and modules.builtin.modinfo, each beside fixed texts of the other
// two, and a walk of a small module graph with the soft dependencies they resolve to.
void check_modules_softdep(std::string_view bytes);
void check_modules_alias(std::string_view bytes);
void check_modules_builtin_modinfo(std::string_view bytes);
// /proc/self/mountinfo, searched for the root mount.
void check_mountinfo(std::string_view bytes);
// The configuration file.
void check_config(std::string_view bytes);
// /proc/cmdline as the bundled init reads it.
void check_kernel_cmdline(std::string_view bytes);
// The kernel command line's storage options (rd.luks*, resume=) and failure policy (rd.shell,
// panic=, rd.emergency=).
void check_storage_cmdline(std::string_view bytes);
// The image's /etc/crypttab.
void check_crypttab(std::string_view bytes);
// A device-mapper name split into LVM's volume group and volume.
void check_lvm_name(std::string_view bytes);
// A host modprobe.d file, written into the image and read back.
void check_modprobe_conf(std::string_view bytes);
// The module parameters of a kernel command line, as the loader hands them to the kernel.
void check_module_options(std::string_view bytes);
// A module file's .modinfo, read from its ELF section table.
void check_modinfo(std::string_view bytes);
// An ELF file read every way tovrel reads one: its headers, the dynamic information of a host
// program or library, and a module's .modinfo.
void check_elf_reader(std::string_view bytes);
// An ELF file's .note.dlopen, and the bytes as one note section and as one note's JSON text.
void check_dlopen_note(std::string_view bytes);

// A module file decoded as each compressed form (zstd, xz, gzip).
void check_module_decompress(std::string_view bytes);

// A LUKS2 header, or the JSON area of one: its tokens match those of the whole document.
void check_luks_header(std::string_view bytes);

// An EFI stub's PE headers, and the layout of a unified kernel image made from it.
void check_pe_stub(std::string_view bytes);

// Every target, in the order scripts/fuzz runs them.
std::span<const FuzzTarget> fuzz_targets();

// Ends the process with `what` on standard error unless `ok`: a broken contract is a crash to the
// fuzzer, and a failure of the replay test.
void require(bool ok, std::string_view what);

}  // namespace tovrel::testing
