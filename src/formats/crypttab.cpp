/*
 * Splits a crypttab into lines and sorts a line's options by what the image can do with them.
 * split_crypttab keeps the options field as raw text; parse_crypttab_options takes it apart into
 * settings, reasons why the image cannot do as asked, and unknown words; cryptsetup_open_flags
 * turns the settings into arguments. Parsing reports no failure of its own: problems end up in the
 * unsupported and unknown lists, so a caller has to look there before acting on the settings.
 */
#include "formats/crypttab.h"

#include <algorithm>
#include <charconv>

#include "formats/text.h"

namespace tovrel::init {
namespace {

// Options for the real root's own unlocking and mounting, or for plain devices only: nothing
// for the image to do on a LUKS device.
constexpr std::string_view kPassiveOptions[] = {
    "luks", "noauto", "nofail", "_netdev", "initramfs", "noearly", "loud", "quiet", "verify", "check",
    "x-initrd.attach", "headless", "force",
};
// Compared with the start of the option, while the list above needs the whole option to match:
// "check" is accepted there and "check=ext4" here.
constexpr std::string_view kPassivePrefixes[] = {
    "x-systemd.", "timeout=", "keyfile-timeout=", "check=", "checkargs=", "cipher=", "hash=", "size=",
    "offset=", "skip=", "sector-size=", "headless=",
};

// What the image cannot do, and why, by the option's name (the part before any '=').
struct Unsupported {
  std::string_view name;
  std::string_view why;
};
// Looked up by the name before '=', so "header" and "header=/path" get the same answer. Names must
// match in full, which is why the tcrypt variants have entries of their own.
constexpr Unsupported kUnsupported[] = {
    {"keyscript", "keyscript= runs a program for the key, which the image does not carry"},
    {"header", "header= names a detached LUKS header, which the image does not carry"},
    {"plain", "plain dm-crypt: the image opens LUKS devices only"},
    {"tcrypt", "tcrypt (TrueCrypt): the image opens LUKS devices only"},
    {"tcrypt-hidden", "tcrypt-hidden (TrueCrypt): the image opens LUKS devices only"},
    {"tcrypt-system", "tcrypt-system (TrueCrypt): the image opens LUKS devices only"},
    {"tcrypt-veracrypt", "tcrypt-veracrypt (VeraCrypt): the image opens LUKS devices only"},
    {"veracrypt", "veracrypt: the image opens LUKS devices only"},
    {"bitlk", "bitlk (BitLocker): the image opens LUKS devices only"},
    {"swap", "swap makes a swap area with a random key at each boot, which the image does not do"},
    {"tmp", "tmp makes a file system with a random key at each boot, which the image does not do"},
};

}  // namespace

std::vector<CrypttabLine> split_crypttab(std::string_view text) {
  std::vector<CrypttabLine> lines;
  for (const auto& [number, line] : numbered_lines(text)) {
    // '\r' is a separator too, so a file with CRLF line ends leaves none stuck to the last field.
    const auto fields = split_at(line, " \t\r");
    if (fields.empty() || fields[0].starts_with('#')) continue;
    CrypttabLine out;
    out.number = number;
    out.text = std::string(line);
    out.name = std::string(fields[0]);
    if (fields.size() > 1) out.device = std::string(fields[1]);
    if (fields.size() > 2) out.key = std::string(fields[2]);
    // Fields after the fourth are dropped here, though the text member still has them.
    if (fields.size() > 3) out.options = std::string(fields[3]);
    lines.push_back(std::move(out));
  }
  return lines;
}

std::string describe_crypttab_line(const CrypttabLine& line) {
  std::string fields = line.name;
  for (const auto* field : {&line.device, &line.key, &line.options}) {
    if (!field->empty()) fields += " " + *field;
  }
  return "line " + std::to_string(line.number) + " (" + fields + ")";
}

// Options are taken from left to right and a later one wins: "tries=2,tries=5" gives 5. A bad
// value leaves the number as it was and adds a complaint.
CrypttabOptions parse_crypttab_options(std::string_view text) {
  CrypttabOptions options;
  for (const auto option : split_at(text, ",")) {
    const std::string_view name = option.substr(0, option.find('='));
    if (option == "discard") {
      options.discard = true;
    } else if (option == "same-cpu-crypt") {
      options.same_cpu_crypt = true;
    } else if (option == "submit-from-crypt-cpus") {
      options.submit_from_crypt_cpus = true;
    } else if (option == "no-read-workqueue") {
      options.no_read_workqueue = true;
    } else if (option == "no-write-workqueue") {
      options.no_write_workqueue = true;
    } else if (option == "readonly" || option == "read-only") {
      // The size test asks for an '='. A bare "tries" falls through the remaining branches and
      // ends up among the unknown options.
      options.read_only = true;
    } else if (name == "tries" && option.size() > name.size()) {
      const std::string_view value = option.substr(name.size() + 1);
      int tries = -1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), tries);
      // from_chars stops at the first character that is no digit, so the end is checked as well:
      // "3x" is refused. "-1" parses but is negative, and a number too big for int comes back as
      // an error. 0 is accepted.
      if (value.empty() || error != std::errc() || end != value.data() + value.size() || tries < 0) {
        options.unsupported.push_back(std::string(option) + ": not a number of tries");
      } else {
        options.tries = tries;
      }
    } else if (const auto* bad = std::find_if(std::begin(kUnsupported), std::end(kUnsupported),
                                              [&](const Unsupported& u) { return u.name == name; });
               bad != std::end(kUnsupported)) {
      options.unsupported.emplace_back(bad->why);
    } else if (std::find(std::begin(kPassiveOptions), std::end(kPassiveOptions), option) != std::end(kPassiveOptions) ||
               std::any_of(std::begin(kPassivePrefixes), std::end(kPassivePrefixes),
                           [&](std::string_view prefix) { return option.starts_with(prefix); })) {
      continue;
    } else {
      options.unknown.emplace_back(option);
    }
  }
  return options;
}

// The number of tries and the two lists produce no flag; a caller has to read them from the
// options itself.
std::vector<std::string> cryptsetup_open_flags(const CrypttabOptions& options) {
  std::vector<std::string> flags;
  if (options.discard) flags.emplace_back("--allow-discards");
  if (options.read_only) flags.emplace_back("--readonly");
  if (options.same_cpu_crypt) flags.emplace_back("--perf-same_cpu_crypt");
  if (options.submit_from_crypt_cpus) flags.emplace_back("--perf-submit_from_crypt_cpus");
  if (options.no_read_workqueue) flags.emplace_back("--perf-no_read_workqueue");
  if (options.no_write_workqueue) flags.emplace_back("--perf-no_write_workqueue");
  return flags;
}

}  // namespace tovrel::init
