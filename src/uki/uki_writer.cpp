/*
 * Streams the image to a descriptor in file order and computes the PE checksum along the way. Each
 * byte passes through write_counted, except the checksum itself, which is patched in last with
 * pwrite; the descriptor must therefore be seekable.
 */
#include "uki/uki_writer.h"

#include <unistd.h>

#include <cerrno>

#include "support/files.h"

namespace tovrel {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

Result<void> write_counted(int fd, std::string_view bytes, PeChecksum& checksum) {
  checksum.add(bytes);
  return write_all_fd(fd, bytes.data(), bytes.size());
}

Result<void> copy_content(int fd, const SectionContent& content, PeChecksum& checksum) {
  if (content.fd < 0) return write_counted(fd, content.bytes, checksum);
  std::string buffer(kCopyChunk, '\0');
  uint64_t done = 0;
  while (done < content.file_size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, content.file_size - done));
    // A short read is fine: `done` advances by what came, and the next read starts there.
    const ssize_t n = ::pread(content.fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os("failed to read " + content.what, errno);
    }
    // The layout already fixed this section's size, so an early end of file cannot be accepted.
    // Data past file_size is ignored.
    if (n == 0) return fail("failed to read " + content.what + ": it became shorter while being read");
    if (auto r = write_counted(fd, std::string_view(buffer.data(), static_cast<size_t>(n)), checksum); !r) {
      return r;
    }
    done += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<UkiLayout> lay_out_uki(std::string_view stub, const std::vector<SectionContent>& sections) {
  std::vector<NewSection> planned;
  for (const auto& s : sections) planned.push_back({s.name, s.size()});
  return lay_out_uki(stub, planned);
}

Result<void> write_uki(int fd, const UkiLayout& layout, const std::vector<SectionContent>& sections) {
  PeChecksum checksum;
  if (auto r = write_counted(fd, layout.head, checksum); !r) return r;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (auto r = copy_content(fd, sections[i], checksum); !r) return r;
    // With 1000 bytes of data and a raw_size of 1024, 24 zeros follow. The subtraction needs
    // raw_size to be at least the data's size, hence the matching layout.
    const std::string padding(layout.added[i].raw_size - sections[i].size(), '\0');
    if (auto r = write_counted(fd, padding, checksum); !r) return r;
  }
  std::string field(4, '\0');
  const uint32_t sum = checksum.finish();
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) field[i] = static_cast<char>(sum >> (8 * i) & 0xff);
  for (size_t done = 0; done < field.size();) {
    const ssize_t n = ::pwrite(fd, field.data() + done, field.size() - done,
                               static_cast<off_t>(layout.checksum_offset + done));
    if (n < 0 && errno != EINTR) return fail(Error::os(errno));
    if (n > 0) done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tovrel
