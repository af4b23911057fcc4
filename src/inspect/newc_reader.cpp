/*
 * Reads the records of an archive one after another. next makes sure that there is something left
 * to read, then read_record checks header, name, data and padding in that order and consumes them,
 * which leaves the input at the next record. An empty result from read_record stands for the
 * trailer, and next sets done_ on it. Faults of the archive are reported with the record's offset
 * and, once it is known, its name; read errors of the input are passed on as they are.
 */
#include "inspect/newc_reader.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "archive/newc.h"
#include "inspect/entry_format.h"

namespace tovrel {
namespace {

// Bytes of zero padding after `length` bytes, up to a multiple of four.
uint64_t padding(uint64_t length) { return (4 - length % 4) % 4; }

// Shifts in four bits per digit: "1f" gives 1 << 4 | 15 = 31. The length is not checked here: an
// empty string gives 0, and digits beyond eight would push the first ones out, so the caller must
// check it.
std::optional<uint32_t> parse_hex8(std::string_view digits) {
  uint32_t value = 0;
  for (const char c : digits) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Adds the bytes as unsigned values, wrapping at 32 bits. Without the cast, 0xff would count as -1
// where char is signed.
uint32_t byte_sum(std::span<const char> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), uint32_t{0},
                         [](uint32_t sum, char c) { return sum + static_cast<unsigned char>(c); });
}

}  // namespace

Result<NewcHeader> parse_newc_header(std::string_view bytes) {
  const std::string_view magic = bytes.substr(0, 6);
  if (magic != "070701" && magic != "070702") return fail("bad magic '" + escape_name(magic) + "'");
  static constexpr std::array<const char*, 13> kFields = {
      "c_ino",      "c_mode",       "c_uid",        "c_gid",        "c_nlink",    "c_mtime", "c_filesize",
      "c_devmajor", "c_devminor",   "c_rdevmajor",  "c_rdevminor",  "c_namesize", "c_check"};
  std::array<uint32_t, 13> values{};
  for (size_t i = 0; i < kFields.size(); ++i) {
    // Field i starts at 6 + 8 * i: c_namesize (i = 11) at byte 94, while c_check (i = 12) ends at
    // 110, the header's size. substr throws if the start lies past the end, so the caller must
    // pass a whole header.
    const std::string_view digits = bytes.substr(6 + 8 * i, 8);
    const auto value = parse_hex8(digits);
    if (!value || digits.size() != 8) {
      return fail(std::string("field ") + kFields[i] + " is not eight hexadecimal digits: '" + escape_name(digits) +
                  "'");
    }
    values[i] = *value;
  }
  NewcHeader h;
  h.ino = values[0], h.mode = values[1], h.uid = values[2], h.gid = values[3], h.nlink = values[4];
  h.mtime = values[5], h.filesize = values[6], h.dev_major = values[7], h.dev_minor = values[8];
  h.rdev_major = values[9], h.rdev_minor = values[10], h.namesize = values[11];
  // The field must be hexadecimal under either magic, but its value is kept only for "070702".
  if (magic == "070702") h.check = values[12];
  return h;
}

Result<std::optional<NewcEntry>> NewcReader::next() {
  if (done_) return std::nullopt;
  const uint64_t start = input_.offset();
  auto head = input_.peek(kNewcHeaderSize);
  if (!head) return fail(std::move(head.error()));
  if (head->empty()) {
    return fail("the archive ends at offset " + std::to_string(start) + where_ + " without its trailer (" +
                std::string(kNewcTrailerName) + ")");
  }
  auto entry = read_record(start);
  if (!entry) return entry;
  if (!*entry) done_ = true;
  return entry;
}

Result<std::optional<NewcEntry>> NewcReader::read_record(uint64_t start) {
  // The lambda refers to this string, so faults found after the name is appended below carry the
  // name as well.
  std::string record = "record at offset " + std::to_string(start) + where_;
  const auto fault = [&record](const std::string& what) { return fail(Error(record + ": " + what)); };

  auto head = input_.peek(kNewcHeaderSize);
  if (!head) return fail(std::move(head.error()));
  if (head->size() < kNewcHeaderSize) return fault("the header is cut short");
  auto header = parse_newc_header(std::string_view(head->data(), kNewcHeaderSize));
  if (!header) return fault(header.error().message());
  const NewcHeader& h = *header;
  // Refused here because the code below takes size() - 1 and back() of the name.
  if (h.namesize == 0) return fault("the name size is 0");
  if (h.namesize > kNewcMaxPath) return fault("the name size " + std::to_string(h.namesize) + " is over " +
                                              std::to_string(kNewcMaxPath));

  const size_t name_end = kNewcHeaderSize + h.namesize;
  // The padding counts from the start of the header, not of the name: a name size of 11 ends at
  // 121 and is padded to 124.
  const size_t padded = name_end + padding(name_end);
  // This peek can move the buffer and so ends the span in head; h holds parsed numbers and stays
  // usable.
  auto named = input_.peek(padded);
  if (!named) return fail(std::move(named.error()));
  if (named->size() < name_end) return fault("the name is cut short");
  const std::string_view raw_name(named->data() + kNewcHeaderSize, h.namesize);
  // Copied without its last byte before that byte is checked, so that the messages below can quote
  // the name. The copy also outlives later peeks.
  std::string name(raw_name.substr(0, raw_name.size() - 1));
  record += " ('" + escape_name(name) + "')";
  if (raw_name.back() != '\0') return fault("the name does not end in a NUL");
  if (name.find('\0') != std::string::npos) return fault("the name holds a NUL before its end");
  if (named->size() < padded) return fault("the padding after the name is cut short");
  input_.consume(padded);

  NewcEntry entry{std::move(name), h.ino,       h.mode,      h.uid,        h.gid,        h.nlink, h.mtime,
                  h.filesize,      h.dev_major, h.dev_minor, h.rdev_major, h.rdev_minor, {}};
  uint32_t sum = 0;
  if ((h.mode & kNewcTypeMask) == kNewcSymlinkType) {
    if (h.filesize > kNewcMaxPath) {
      return fault("the link target's size " + std::to_string(h.filesize) + " is over " + std::to_string(kNewcMaxPath));
    }
    auto target = input_.peek(h.filesize);
    if (!target) return fail(std::move(target.error()));
    if (target->size() < h.filesize) return fault("the link target is cut short");
    entry.link_target.assign(target->data(), h.filesize);
    input_.consume(h.filesize);
  } else {
    // File data streams past; only its byte sum is kept, for a checksum.
    for (uint32_t left = h.filesize; left > 0;) {
      auto bytes = input_.peek();
      if (!bytes) return fail(std::move(bytes.error()));
      if (bytes->empty()) {
        return fault("the data is cut short: " + std::to_string(h.filesize - left) + " of " +
                     std::to_string(h.filesize) + " bytes");
      }
      // The peek may reach past this file into the next records, so no more than what is left is
      // summed and consumed.
      const size_t n = std::min<size_t>(left, bytes->size());
      if (h.check) sum += byte_sum(bytes->first(n));
      input_.consume(n);
      left -= static_cast<uint32_t>(n);
    }
  }
  if (h.filesize > 0) {
    // The data starts on a multiple of four, so its length alone decides the padding: 5 bytes are
    // followed by 3.
    const size_t pad = padding(h.filesize);
    auto tail = input_.peek(pad);
    if (!tail) return fail(std::move(tail.error()));
    if (tail->size() < pad) return fault("the padding after the data is cut short");
    input_.consume(pad);
  }
  // Only regular files carry a checksum: cpio writes 0 for everything else.
  if (h.check && (h.mode & kNewcTypeMask) == kNewcFileType && *h.check != sum) {
    return fault("the data's checksum is " + std::to_string(sum) + ", the header says " + std::to_string(*h.check));
  }
  // Compared only now, so that the trailer's own data and padding are consumed and the input
  // stands just past its record.
  if (entry.name == kNewcTrailerName) return std::nullopt;
  return entry;
}

}  // namespace tovrel
