#pragma once
// How tovrel-ls prints an entry: its name alone, or a long line as `ls -l` and `cpio -tv` show it.

#include <cstdint>
#include <string>
#include <string_view>

#include "inspect/newc_reader.h"

namespace tovrel {

// `bytes` as escaped() (formats/text.h) writes them: each control character, C1 ones included,
// as a backslash and three octal digits and each backslash doubled, so that every name stays on
// one line and sends the terminal no command.
std::string escape_name(std::string_view bytes);

// The ten characters of `ls -l`: the type ('-', 'd', 'l', 'c', 'b', 'p', 's', '?' for others),
// then rwx three times with set-user-id, set-group-id and sticky as s/S and t/T.
std::string mode_string(uint32_t mode);

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_time(uint32_t seconds);

// One line without its line feed: mode, links, uid, gid, size (a device's "major, minor"
// instead), time, name, and " -> target" for a symbolic link. Owners are shown as numbers: they
// are the image's, not this host's.
std::string long_entry(const NewcEntry& entry);

}  // namespace tovrel
