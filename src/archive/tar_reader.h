#pragma once
// A streaming reader of tar archives: POSIX ustar and pax ("path" and "linkpath" records), GNU
// long-name ('L') and long-link ('K') records, base-256 numbers, and GNU sparse headers, which are
// validated but not expanded. It reads its source front to back once and holds at most one entry's
// extension records and, on request, that entry's payload.

#include <cstdint>
#include <optional>
#include <string>

#include "archive/byte_source.h"
#include "formats/error.h"

namespace tovrel {

// One archive member with the extension records that preceded it applied. Extension records
// themselves are consumed by the reader and never yielded; a pax global header ('g') is an
// ordinary entry of its own type.
class TarEntry {
 public:
  // The header's type flag byte: NUL or '0' regular file, '1' hard link, '2' symlink, '5'
  // directory, and so on.
  char type_flag() const { return type_flag_; }
  // The payload length stated by the header (for a sparse entry, the bytes stored).
  uint64_t size() const { return size_; }

  // The full path as bytes: a pax "path" record, else a GNU long name, else the header's name
  // with the ustar prefix. Fails only when the entry's pax records are malformed.
  Result<std::string> path() const;
  // The link target as bytes (pax "linkpath", else a GNU long link, else the header's link
  // name); nothing when empty. Fails only when the entry's pax records are malformed.
  Result<std::optional<std::string>> link_name() const;
  // The header's mode field as a number, file-type bits included if the writer put them there.
  Result<uint64_t> mode() const;

 private:
  friend class TarReader;
  char type_flag_ = 0;
  uint64_t size_ = 0;
  std::string header_path_;
  std::string header_link_;
  std::string mode_field_;
  std::optional<std::string> long_name_;
  std::optional<std::string> long_link_;
  std::optional<std::string> pax_;
};

class TarReader {
 public:
  // The source must outlive the reader.
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, or nothing at the end of the archive: the first header block that is all
  // zeros, or the end of the source exactly where a header would begin. Skips whatever the
  // previous entry's payload left unread. After an error the reader must not be used again.
  Result<std::optional<TarEntry>> next();

  // The unread payload of the entry that next() yielded last, whole.
  Result<std::string> read_payload();

 private:
  static constexpr size_t kBlockSize = 512;

  // False at the end of the source before the block's first byte.
  Result<bool> read_block(char* block);
  Result<std::string> read_data(uint64_t length);
  Result<void> skip(uint64_t length);
  Result<void> read_sparse_map(const char* header, const std::string& name, uint64_t size);

  ByteSource& source_;
  uint64_t unread_ = 0;   // payload bytes of the current entry not yet read
  uint64_t padding_ = 0;  // zero bytes after the current entry's payload, up to the next block
};

}  // namespace tovrel
