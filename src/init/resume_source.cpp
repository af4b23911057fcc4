/*
 * Puts a resume= word in front of the kernel command line when the kernel's own words name no
 * resume device and do not forbid one. with_resume_device gathers the inputs, reading the EFI
 * variable only when the image's resume file cannot be read. parse_hibernate_location turns the
 * variable's bytes into a uuid and an offset, and resume_command_line picks the source and writes
 * the words. Nothing is kept between calls.
 */
#include "init/resume_source.h"

#include <nlohmann/json.hpp>

#include "formats/image_layout.h"
#include "formats/text.h"
#include "init/efivarfs.h"
#include "init/read_file.h"
#include "init/storage_options.h"

namespace tovrel::init {
namespace {

// UTF-16LE text of ASCII JSON: every second byte NUL. Anything wider is no JSON systemd writes.
std::optional<std::string> narrowed(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i + 1] != '\0') return std::nullopt;
    if (bytes[i] == '\0') break;
    text += bytes[i];
  }
  return text;
}

}  // namespace

std::optional<HibernateLocation> parse_hibernate_location(std::string_view efi_variable) {
  if (efi_variable.size() <= 4) return std::nullopt;
  std::string_view bytes = efi_variable.substr(4);
  std::string text(bytes.substr(0, bytes.find('\0')));
  // JSON text starts with an ASCII character, so a NUL as second byte means UTF-16LE ('{' is 7B
  // 00). The text cut at the first NUL above would then hold one character only.
  if (bytes.size() > 1 && bytes[1] == '\0') {
    const auto wide = narrowed(bytes);
    if (!wide) return std::nullopt;
    text = *wide;
  }
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto uuid = json.find("uuid");
  if (uuid == json.end() || !uuid->is_string() || uuid->get<std::string>().empty()) return std::nullopt;
  HibernateLocation location{uuid->get<std::string>()};
  // The uuid becomes part of a line split at white space; hex digits and dashes alone cannot start
  // another word there.
  for (const char c : location.uuid) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  if (const auto offset = json.find("offset"); offset != json.end()) {
    // A negative or fractional offset rejects the whole location: falling back to 0 would pass a
    // swap file off as a partition.
    if (!offset->is_number_unsigned()) return std::nullopt;
    location.offset = offset->get<uint64_t>();
  }
  return location;
}

std::string resume_command_line(const std::string& kernel, const std::optional<std::string>& image_resume,
                                const std::optional<HibernateLocation>& hibernate_location) {
  const StorageOptions options = parse_storage_options(kernel);
  if (options.resume || options.noresume) return kernel;
  if (image_resume) {
    const std::string device(trim_white_space(*image_resume));
    // A resume file that is empty or holds several words counts like "none": the line stays as it
    // is, and the EFI variable is not used instead.
    if (device.empty() || device == "none" || split_white_space(device).size() != 1) return kernel;
    return "resume=" + device + " " + kernel;
  }
  if (!hibernate_location) return kernel;
  std::string words = "resume=UUID=" + hibernate_location->uuid + " ";
  if (hibernate_location->offset != 0) words += "resume_offset=" + std::to_string(hibernate_location->offset) + " ";
  return words + kernel;
}

std::optional<std::string> with_resume_device(std::optional<std::string> kernel, ModuleLoader& loader) {
  if (!kernel) return kernel;
  const StorageOptions options = parse_storage_options(*kernel);
  // resume_command_line makes the same test; made here first, it spares the file and firmware
  // reads when their result could not count.
  if (options.resume || options.noresume) return kernel;
  auto image_resume = read_file(kResumePath);
  std::optional<HibernateLocation> location;
  if (!image_resume) {
    if (const auto bytes = read_efi_variable(kHibernateLocationPath, loader, parse_boot_options(*kernel))) {
      location = parse_hibernate_location(*bytes);
    }
  }
  return resume_command_line(*kernel, image_resume, location);
}

}  // namespace tovrel::init
