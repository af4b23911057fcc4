#pragma once
// Whether every program and library of the finished image finds the symbol versions it needs
// (DT_VERNEED) in the libraries it will load there, as the dynamic loader checks before it runs
// anything: a program built against a newer C library than the image carries stops there with
// "version `GLIBC_2.38' not found", at boot, with no shell to look.

#include <string>
#include <vector>

#include "archive/archive_builder.h"
#include "formats/error.h"

namespace tovrel {

// Checks each ELF file of this machine's kind in the image, in path order. The library of each
// needed version's file is found as the loader finds it in the image: the loader of a program
// (PT_INTERP) by its name, else the object's DT_RPATH (without DT_RUNPATH) and DT_RUNPATH with
// $ORIGIN, `conf_dirs` (the host's ld.so.conf directories) when the image holds /etc/ld.so.cache,
// then the default directories. A library that is not in the image, or one that defines no
// versions (the loader takes it as unversioned), is not checked; weak needs (VER_FLG_WEAK) never
// fail. Fails on the first version no library provides, e.g. "bin/toybox needs GLIBC_2.38 from
// libc.so.6, which the image's lib/x86_64-linux-gnu/libc.so.6 does not provide".
Result<void> check_symbol_versions(const ArchiveBuilder& archive, const std::vector<std::string>& conf_dirs);

}  // namespace tovrel
