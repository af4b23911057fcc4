// The EFI stub that tovrel-uki extends: its headers read, and the unified image's layout made.

#include <algorithm>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "uki/pe_image.h"

namespace tovrel::testing {

void check_pe_stub(std::string_view bytes) {
  const std::vector<NewSection> added = {{".osrel", 10}, {".cmdline", 0x201}, {".initrd", 0x1000}, {".linux", 0x12345}};
  const auto stub = parse_pe_headers(bytes);
  const auto layout = lay_out_uki(bytes, added);
  if (!layout) return;
  require(stub.has_value(), "a layout was made from a stub whose headers do not read");
  require(layout->head.size() % stub->file_alignment == 0, "the new sections' data does not start aligned");
  // The image is the stub and the new sections, each padded to the file alignment: nothing of its
  // size comes from numbers in the stub's headers.
  const auto padded = [&](uint64_t size) { return (size + stub->file_alignment - 1) / stub->file_alignment * stub->file_alignment; };
  uint64_t bound = padded(bytes.size());
  require(layout->head.size() <= bound, "the image's head is larger than the stub");
  for (const auto& s : added) bound += padded(s.size);
  require(layout->file_size <= bound, "the image is larger than the stub and its new sections");

  // The whole image, the new sections' data zeros, reads back as the stub's sections and the new ones.
  std::string image = layout->head;
  image.resize(layout->file_size, '\0');
  const auto again = parse_pe_headers(image);
  require(again.has_value(), "the image's headers do not read");
  require(again->sections.size() == stub->sections.size() + added.size(), "the image has the wrong number of sections");
  uint64_t stub_end = stub->size_of_image;
  for (size_t i = 0; i < stub->sections.size(); ++i) {
    const PeSection& a = stub->sections[i];
    const PeSection& b = again->sections[i];
    require(a.name == b.name && a.virtual_address == b.virtual_address && a.virtual_size == b.virtual_size &&
                a.raw_offset == b.raw_offset && a.raw_size == b.raw_size,
            "a section of the stub changed");
    stub_end = std::max<uint64_t>(stub_end, uint64_t{a.virtual_address} + a.virtual_size);
  }
  uint64_t next_raw = layout->head.size(), next_virtual = stub_end;
  for (size_t i = 0; i < added.size(); ++i) {
    const PeSection& s = again->sections[stub->sections.size() + i];
    require(s.name == added[i].name && s.virtual_size == added[i].size, "a new section has the wrong name or size");
    require(s.raw_offset == next_raw, "a gap or an overlap between the new sections in the file");
    require(s.raw_size % stub->file_alignment == 0 && s.raw_size >= s.virtual_size, "a new section's data is cut");
    require(s.virtual_address % stub->section_alignment == 0 && s.virtual_address >= next_virtual,
            "a new section overlaps in memory or is not aligned");
    next_raw += s.raw_size;
    next_virtual = uint64_t{s.virtual_address} + s.virtual_size;
  }
  require(layout->file_size == next_raw, "the file does not end with the last section");
  require(again->size_of_image >= next_virtual && again->size_of_image % stub->section_alignment == 0,
          "SizeOfImage does not cover the new sections");
  require(again->checksum == 0, "the checksum field is not left for the writer");
}

}  // namespace tovrel::testing
