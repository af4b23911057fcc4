/*
 * Builds the uncompressed cpio archive of processor microcode that goes in front of the compressed
 * image. The first processor in /proc/cpuinfo selects the vendor and, for Intel, a single file;
 * when it is not known, the files of both vendors are taken. Each vendor's files are joined into
 * one entry and the finished archive is padded with zeros. Finding no files gives an empty string,
 * while a chosen file that cannot be read is an error.
 */
#include "firmware/microcode.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "archive/archive_builder.h"
#include "formats/text.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntel = "GenuineIntel";
constexpr std::string_view kAmd = "AuthenticAMD";
const fs::path kIntelDir = "/lib/firmware/intel-ucode";
const fs::path kAmdDir = "/lib/firmware/amd-ucode";
// The archive's size is rounded up to a multiple of this: 1000 bytes become (1000 + 511) / 512 *
// 512 = 1024, and 1024 stay 1024.
constexpr size_t kEarlyAlignment = 512;

std::optional<uint32_t> parse_decimal(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: an empty value, a sign, trailing characters or a number above
  // 4294967295 gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lower case only, as the "%02x" of intel_microcode_name writes it.
bool is_hex_pair(std::string_view text) {
  return text.size() == 2 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "FF-MM-SS": the names Intel gives its files; anything else in the directory is not microcode.
bool is_intel_name(std::string_view name) {
  return name.size() == 8 && name[2] == '-' && name[5] == '-' && is_hex_pair(name.substr(0, 2)) &&
         is_hex_pair(name.substr(3, 2)) && is_hex_pair(name.substr(6, 2));
}

bool is_amd_name(std::string_view name) { return name.ends_with(".bin"); }

// Where `file` leads once every link is followed within the host root, if that is a regular file.
std::optional<fs::path> regular_file(const HostRoot& host, const fs::path& file) {
  auto real = host.canonical(file);
  if (!real || !host.is_regular_file(*real)) return std::nullopt;
  return real;
}

// The regular files of `dir` whose names `wanted` accepts, in name order, links followed within
// the host root.
std::vector<fs::path> microcode_files(const HostRoot& host, const fs::path& dir, bool (*wanted)(std::string_view)) {
  std::vector<fs::path> files;
  auto names = host.list_dir(dir);
  if (!names) return files;
  // Sorting makes the joined entry the same for the same files, whatever order the directory is
  // listed in.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    // The listed path is kept, not the link's target, so that errors name the file in the
    // microcode directory; concatenate resolves it again.
    if (wanted(name) && regular_file(host, dir / name)) files.push_back(dir / name);
  }
  return files;
}

Result<std::string> concatenate(const HostRoot& host, const std::vector<fs::path>& files) {
  std::string data;
  for (const auto& file : files) {
    const auto real = regular_file(host, file);
    auto bytes = real ? host.read_file(*real) : fail("it is no longer a regular file");
    if (!bytes) return fail(std::move(bytes.error()).context("failed to read microcode " + shown(file)));
    data += *bytes;
  }
  return data;
}

}  // namespace

// Gives a signature only when all four fields were found in the first block; a partial one would
// select the wrong file.
std::optional<CpuSignature> parse_cpuinfo(std::string_view cpuinfo) {
  CpuSignature cpu;
  bool vendor = false, family = false, model = false, stepping = false;
  while (!cpuinfo.empty()) {
    const size_t end = std::min(cpuinfo.find('\n'), cpuinfo.size());
    const std::string_view line = cpuinfo.substr(0, end);
    // The cap covers a last line without a newline, where end + 1 would pass the end of the text.
    cpuinfo.remove_prefix(std::min(end + 1, cpuinfo.size()));
    if (trim_white_space(line).empty()) break;  // the first processor's block ends here
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, colon));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    std::optional<uint32_t> number;
    // Keys are compared whole, so "model name" is not taken for "model". A number that does not
    // parse leaves its flag false.
    if (key == "vendor_id") {
      cpu.vendor = std::string(value);
      vendor = !value.empty();
    } else if (key == "cpu family" && (number = parse_decimal(value))) {
      cpu.family = *number;
      family = true;
    } else if (key == "model" && (number = parse_decimal(value))) {
      cpu.model = *number;
      model = true;
    } else if (key == "stepping" && (number = parse_decimal(value))) {
      cpu.stepping = *number;
      stepping = true;
    }
  }
  if (!vendor || !family || !model || !stepping) return std::nullopt;
  return cpu;
}

std::string intel_microcode_name(const CpuSignature& cpu) {
  char name[32];
  // The values are decimal in cpuinfo and hexadecimal in the file name: family 6, model 158,
  // stepping 10 gives "06-9e-0a".
  std::snprintf(name, sizeof name, "%02x-%02x-%02x", cpu.family, cpu.model, cpu.stepping);
  return name;
}

Result<std::string> early_microcode_archive(const BuildConfig& config, uint32_t mtime) {
  const HostRoot& host = config.host;
  // Both stay true when detection is off or the processor is unknown. A known processor of a third
  // vendor turns both off, and the result is empty.
  bool intel = true, amd = true;
  std::optional<std::string> intel_name;
  if (!config.cli.no_auto_root_modules) {
    // Without a readable /proc/cpuinfo the running processor is unknown: every file goes in.
    const auto cpuinfo = host.read_file("/proc/cpuinfo");
    if (const auto cpu = cpuinfo ? parse_cpuinfo(*cpuinfo) : std::nullopt) {
      intel = cpu->vendor == kIntel;
      amd = cpu->vendor == kAmd;
      intel_name = intel_microcode_name(*cpu);
    }
  }

  ArchiveBuilder early(mtime);
  const auto add = [&](std::string_view vendor, const std::vector<fs::path>& files) -> Result<void> {
    // No entry is made for a vendor without files, which lets the check on early.entries() below
    // tell that nothing was found.
    if (files.empty()) return {};
    auto data = concatenate(host, files);
    if (!data) return fail(std::move(data.error()));
    early.add_file("kernel/x86/microcode/" + std::string(vendor) + ".bin", 0644, std::move(*data));
    return {};
  };
  if (intel) {
    std::vector<fs::path> files;
    // A known processor gets the file of its exact signature or none; the other files of the
    // directory are not tried instead.
    if (!intel_name) {
      files = microcode_files(host, kIntelDir, is_intel_name);
    } else if (regular_file(host, kIntelDir / *intel_name)) {
      files.push_back(kIntelDir / *intel_name);
    }
    if (auto r = add(kIntel, files); !r) return fail(std::move(r.error()));
  }
  // AMD's files are not matched against the signature, so every ".bin" file goes in even when the
  // processor is known.
  if (amd) {
    if (auto r = add(kAmd, microcode_files(host, kAmdDir, is_amd_name)); !r) return fail(std::move(r.error()));
  }
  if (early.entries().empty()) return std::string();

  StringSink sink;
  if (auto r = early.write_cpio(sink); !r) return fail(std::move(r.error()));
  std::string bytes = sink.data();
  // The compressed archive must start at a 4-byte boundary; a whole block is what is usual.
  bytes.resize((bytes.size() + kEarlyAlignment - 1) / kEarlyAlignment * kEarlyAlignment, '\0');
  return bytes;
}

}  // namespace tovrel
