#pragma once
// Reads the records of one newc archive from a buffered input, checking its structure as it goes:
// the magic ("070701", or "070702" whose files' checksums are then verified), hexadecimal fields, a name
// that is one NUL-terminated string, records and padding that are all there. File data is skipped
// as it streams past; only a symbolic link's target is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inspect/buffered_input.h"
#include "archive/newc.h"
#include "formats/error.h"

namespace tovrel {

struct NewcEntry {
  std::string name;
  uint32_t ino = 0, mode = 0, uid = 0, gid = 0, nlink = 0, mtime = 0, size = 0;
  uint32_t dev_major = 0, dev_minor = 0, rdev_major = 0, rdev_minor = 0;
  std::string link_target;  // a symbolic link's data; empty for every other entry
};

// The 110-byte header: the magic and thirteen fields of eight hexadecimal digits. `check` is the
// checksum of a "070702" header, nothing for "070701".
struct NewcHeader {
  uint32_t ino = 0, mode = 0, uid = 0, gid = 0, nlink = 0, mtime = 0, filesize = 0;
  uint32_t dev_major = 0, dev_minor = 0, rdev_major = 0, rdev_minor = 0, namesize = 0;
  std::optional<uint32_t> check;
};
inline constexpr size_t kNewcHeaderSize = 110;

// Parses exactly kNewcHeaderSize bytes. Errors name the bad magic or field.
Result<NewcHeader> parse_newc_header(std::string_view bytes);

// Names and symbolic link targets longer than kNewcMaxPath (archive/newc.h) are refused rather
// than read.

class NewcReader {
 public:
  // Reads from `input`, positioned at the archive's first record; the input must outlive the reader.
  // Offsets in messages are the input's, followed by `where` (e.g. " of the decompressed data").
  explicit NewcReader(BufferedInput& input, std::string where = "") : input_(input), where_(std::move(where)) {}

  // The next entry, or nothing once the trailer has been read (and on every call after it); the
  // input is then just past the trailer's record. Errors of the input pass unchanged; the archive's
  // own faults are "record at offset N ('name'): ...", or "the archive ends at offset N without its
  // trailer".
  Result<std::optional<NewcEntry>> next();

 private:
  Result<std::optional<NewcEntry>> read_record(uint64_t start);

  BufferedInput& input_;
  std::string where_;
  bool done_ = false;
};

}  // namespace tovrel
