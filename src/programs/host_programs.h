#pragma once
// Host programs and files in the image, each at its host path (/usr/sbin/cryptsetup stays
// /usr/sbin/cryptsetup). Any stage may call these to bring the programs its feature needs.
//
// A program comes with everything the dynamic loader will need to run it in the image: its loader
// (PT_INTERP) and every library it needs (DT_NEEDED), recursively, each found as the loader finds
// it: the object's DT_RPATH (when it has no DT_RUNPATH) and the program's, its DT_RUNPATH, the
// directories of /etc/ld.so.conf and its includes, then the machine's default directories, with
// $ORIGIN expanded, skipping files of another class or machine. A program or library that needs
// libc.so.6 or libpthread.so.0 brings libgcc_s.so.1 too when the host has it: glibc opens it at
// run time to cancel threads without naming it. When a library came from an ld.so.conf directory
// that is not a default one, the host's /etc/ld.so.cache comes along, since that is how the
// loader finds it.
//
// Symbolic links met on the way are kept as links (/bin/sh -> dash, libfoo.so.1 ->
// libfoo.so.1.2.3) with their targets unchanged; each is followed in the image's terms, where
// every directory is a real directory (a host's /bin -> usr/bin is not copied). Files are read
// through the HostRoot; nothing is run.
//
// The host wins: a host program runs with the host's loader and libraries, so each replaces what
// the image held at its path (a userland's own C library, found through the userland's directory
// links too). Once host programs are in, every library in the loader's default directories of
// the image for which the host has a library of that name (the userland's libm.so.6, a copy in
// another default directory that the loader would find first) becomes the host's, with what it
// needs, so the image holds one release's C library; the userland's programs then run with it.

#include <filesystem>
#include <vector>

#include "archive/archive_builder.h"
#include "formats/error.h"
#include "support/host.h"

namespace tovrel {

// Adds the programs (absolute host paths) with their closures. Fails naming the program or
// library that is missing, not a regular file, not ELF, or ELF for another machine than the one
// tovrel runs on, and for a library, which object needed it and where it was looked for.
Result<void> add_host_programs(const std::vector<std::filesystem::path>& programs, const HostRoot& host,
                               ArchiveBuilder& archive);

// The same with the directories of the host's /etc/ld.so.conf already read (ld_so_conf_dirs).
Result<void> add_host_programs(const std::vector<std::filesystem::path>& programs, const HostRoot& host,
                               const std::vector<std::string>& conf_dirs, ArchiveBuilder& archive);

// The host paths of the objects in a program's closure as add_host_programs finds it: the
// program, its loader and every library it needs, recursively, each once, in the order found.
// Nothing is added to an image; fails as add_host_programs does.
Result<std::vector<std::string>> host_closure(const std::filesystem::path& program, const HostRoot& host);
Result<std::vector<std::string>> host_closure(const std::filesystem::path& program, const HostRoot& host,
                                              const std::vector<std::string>& conf_dirs);

// Whether the image holds anything at `path` (absolute), its directories resolved through the
// links the image holds, as the loader and the init will see them (see image_lookup.h).
bool image_holds(const ArchiveBuilder& archive, const std::filesystem::path& path);

// Adds files (absolute host paths) as they are, with their permission bits. A symbolic link is
// kept and followed to what it names; a directory is copied whole, its links kept as links and
// not followed. A file that others cannot reach on the host, through a directory on its path that
// they may not enter, is marked private on the host (the image is then written 0600). Fails naming
// a path that is missing or of another type (a device, a FIFO...).
Result<void> add_host_files(const std::vector<std::filesystem::path>& files, const HostRoot& host,
                            ArchiveBuilder& archive);

}  // namespace tovrel
