#pragma once
// Writes a unified kernel image: an EFI stub with the operating system's release, the kernel
// command line, the initramfs image and the kernel added as sections of its own (see pe_image.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.h"
#include "uki/pe_image.h"

namespace tovrel {

// The data of one new section: `bytes`, or the first `file_size` bytes of the open file `fd`
// (read with pread, so its offset does not matter) when `fd` is not -1. `what` names it in
// errors ("the kernel /boot/vmlinuz-6.1.0-13-amd64").
struct SectionContent {
  std::string name;
  std::string what;
  std::string bytes;
  int fd = -1;
  uint64_t file_size = 0;

  uint64_t size() const { return fd >= 0 ? file_size : bytes.size(); }
};

// The layout of `stub` with `sections` added in order (see lay_out_uki).
Result<UkiLayout> lay_out_uki(std::string_view stub, const std::vector<SectionContent>& sections);

// Writes the image to `fd`, an empty file open for writing, from its start: the layout's head,
// each section's data padded to its size in the file, then the PE checksum into its field.
// `sections` are those the layout was made for. A file that is shorter than its size said, or a
// failed write (the disk full), is an error; what was written stays for the caller to remove.
Result<void> write_uki(int fd, const UkiLayout& layout, const std::vector<SectionContent>& sections);

}  // namespace tovrel
