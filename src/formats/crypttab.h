#pragma once
// The lines of a crypttab and what their options ask of the image: read by the build, which
// checks the lines of the root's mappings and writes them into the image, and by the init, which
// opens a device as its line says. Parsing only.

#include <string>
#include <string_view>
#include <vector>

namespace tovrel::init {

// One line of a crypttab, "<name> <device> [<key> [<options>]]" with spaces or tabs between the
// fields; empty lines and lines starting with '#' are none. The key and the options may be
// missing (empty).
struct CrypttabLine {
  size_t number = 0;  // in the file, from 1
  std::string text;   // as written, without its line end
  std::string name, device, key, options;
};
std::vector<CrypttabLine> split_crypttab(std::string_view text);

// "line 3 (cryptroot UUID=... none luks)": how messages name a line.
std::string describe_crypttab_line(const CrypttabLine& line);

// A crypttab's options (comma-separated) as the image honours them when it opens a LUKS device.
struct CrypttabOptions {
  bool discard = false;                 // discard
  bool same_cpu_crypt = false;          // same-cpu-crypt
  bool submit_from_crypt_cpus = false;  // submit-from-crypt-cpus
  bool no_read_workqueue = false;       // no-read-workqueue
  bool no_write_workqueue = false;      // no-write-workqueue
  bool read_only = false;               // readonly, read-only
  int tries = 3;                        // tries=N; 0 asks until the passphrase is right
  // What the image cannot do at boot, one phrase each ("keyscript=: ..."): the build stops.
  std::vector<std::string> unsupported;
  // Options the image does not know, as written: left to the real root's own unlocking.
  std::vector<std::string> unknown;
};

// Options the image has nothing to do for (those of the real root's systemd or of plain
// devices) are accepted quietly; a bad tries= value is unsupported.
CrypttabOptions parse_crypttab_options(std::string_view options);

// cryptsetup open's flags for the options: --allow-discards, --readonly, --perf-*.
std::vector<std::string> cryptsetup_open_flags(const CrypttabOptions& options);

}  // namespace tovrel::init
