#include "archive/tar_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "archive/newc.h"
#include "formats/text.h"

namespace tovrel {
namespace {

// Header block layout (offset, length). ustar and GNU share the first 257 bytes and the magic;
// after it, ustar keeps a 155-byte name prefix where GNU keeps times and the sparse map.
struct Field {
  size_t offset, length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeFlag = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 8};  // magic and version together
constexpr Field kPrefix{345, 155};
// GNU sparse map: four (offset, numbytes) pairs of 12-byte numbers, a continuation flag and the
// size of the expanded file; each extension block holds 21 more pairs and its own flag.
constexpr size_t kSparseMap = 386;
constexpr size_t kSparseExtended = 482;
constexpr Field kRealSize{483, 12};
constexpr size_t kSparsePairs = 4;
constexpr size_t kExtensionPairs = 21;
constexpr size_t kExtensionExtended = 504;

// The most a pax extended header may hold: a path and a link target as long as an image takes
// them, and room for the other records (times, extended attributes).
constexpr uint64_t kMaxPaxHeader = 1u << 20;

constexpr std::string_view kUstarMagic("ustar\0" "00", 8);
constexpr std::string_view kGnuMagic("ustar  \0", 8);

std::string_view field(const char* block, Field f) { return std::string_view(block + f.offset, f.length); }

// Text fields end at their first NUL or fill the field.
std::string_view until_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// A numeric field: octal text (up to a NUL, white space around it ignored) or, when the first
// byte has its top bit set, a big-endian base-256 number in the remaining bits.
Result<uint64_t> parse_number(std::string_view bytes) {
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto byte = static_cast<unsigned char>(i == 0 ? bytes[0] & 0x7f : bytes[i]);
      if (value >> 56) return fail("size overflow");
      value = value << 8 | byte;
    }
    return value;
  }
  const std::string_view text = until_nul(bytes);
  if (!is_valid_utf8(text)) return fail("numeric field did not have utf-8 text: " + lossy_utf8(text));
  const std::string_view digits = trim_white_space(text);
  uint64_t value = 0;
  bool ok = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '7' || value > (std::numeric_limits<uint64_t>::max() >> 3)) {
      ok = false;
      break;
    }
    value = value << 3 | static_cast<uint64_t>(c - '0');
  }
  if (!ok) return fail("numeric field was not a number: " + std::string(text));
  return value;
}

// The header checksum: the sum of all 512 bytes as unsigned values, the checksum field counted
// as eight spaces.
uint64_t header_checksum(const char* block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    sum += in_field ? uint64_t{' '} : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

std::string header_path(const char* block) {
  std::string name(until_nul(field(block, kName)));
  if (field(block, kMagic).substr(0, 6) == kUstarMagic.substr(0, 6)) {
    const std::string_view prefix = until_nul(field(block, kPrefix));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

// The value of the last pax record named `key`, or nothing. Records are "<length> <key>=<value>\n",
// the length counting the whole record in decimal.
Result<std::optional<std::string>> pax_value(std::string_view records, std::string_view key) {
  std::optional<std::string> found;
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == 0 || space == std::string_view::npos) return fail("failed to read extension");
    uint64_t length = 0;
    for (const char c : records.substr(0, space)) {
      if (c < '0' || c > '9' || length > records.size()) return fail("failed to read extension");
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length < space + 2 || length > records.size() || records[length - 1] != '\n') {
      return fail("failed to read extension");
    }
    const std::string_view body = records.substr(space + 1, length - space - 2);
    const size_t equals = body.find('=');
    if (equals == std::string_view::npos) return fail("failed to read extension");
    if (body.substr(0, equals) == key) found = std::string(body.substr(equals + 1));
    records.remove_prefix(length);
  }
  return found;
}

// A name or link target longer than an image holds.
Result<std::string> bounded(std::string path, const char* what) {
  if (path.size() >= kNewcMaxPath) {
    return fail(std::string(what) + " of " + std::to_string(path.size()) + " bytes is longer than an image holds (" +
                std::to_string(kNewcMaxPath - 1) + ")");
  }
  return path;
}

}  // namespace

Result<std::string> TarEntry::path() const {
  if (pax_) {
    auto value = pax_value(*pax_, "path");
    if (!value) return fail(std::move(value.error()));
    if (*value) return bounded(std::move(**value), "path");
  }
  if (long_name_) return *long_name_;
  return header_path_;
}

Result<std::optional<std::string>> TarEntry::link_name() const {
  std::optional<std::string> link;
  if (pax_) {
    auto value = pax_value(*pax_, "linkpath");
    if (!value) return fail(std::move(value.error()));
    link = std::move(*value);
  }
  if (!link) link = long_link_ ? *long_link_ : header_link_;
  if (link->empty()) return std::nullopt;
  auto target = bounded(std::move(*link), "link target");
  if (!target) return fail(std::move(target.error()));
  return std::optional<std::string>(std::move(*target));
}

Result<uint64_t> TarEntry::mode() const { return parse_number(mode_field_); }

Result<bool> TarReader::read_block(char* block) {
  size_t filled = 0;
  while (filled < kBlockSize) {
    auto n = source_.read(std::span<char>(block + filled, kBlockSize - filled));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  if (filled == 0) return false;
  if (filled < kBlockSize) return fail("failed to read entire block");
  return true;
}

Result<std::string> TarReader::read_data(uint64_t length) {
  // Grows with what arrives rather than trusting the header's size up front.
  std::string data;
  char buffer[65536];
  while (length > 0) {
    auto n = source_.read(std::span<char>(buffer, static_cast<size_t>(std::min<uint64_t>(length, sizeof buffer))));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail("unexpected EOF during skip");
    data.append(buffer, *n);
    length -= *n;
  }
  return data;
}

Result<void> TarReader::skip(uint64_t length) {
  char buffer[65536];
  while (length > 0) {
    auto n = source_.read(std::span<char>(buffer, static_cast<size_t>(std::min<uint64_t>(length, sizeof buffer))));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail("unexpected EOF during skip");
    length -= *n;
  }
  return {};
}

Result<std::string> TarReader::read_payload() {
  const uint64_t length = unread_;
  unread_ = 0;
  return read_data(length);
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (auto r = skip(unread_ + padding_); !r) return fail(std::move(r.error()));
  unread_ = padding_ = 0;

  TarEntry entry;
  for (;;) {
    std::array<char, kBlockSize> block;
    auto got = read_block(block.data());
    if (!got) return fail(std::move(got.error()));
    if (!*got || std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
      if (entry.long_name_ || entry.long_link_ || entry.pax_) {
        return fail("members found describing a future member but no future member found");
      }
      return std::nullopt;
    }

    const std::string name = header_path(block.data());
    auto checksum = parse_number(field(block.data(), kChecksum));
    if (!checksum) return fail(checksum.error().message() + " when getting cksum for " + lossy_utf8(name));
    if (*checksum != header_checksum(block.data())) return fail("archive header checksum mismatch");
    auto size = parse_number(field(block.data(), kSize));
    if (!size) return fail(size.error().message() + " when getting size for " + lossy_utf8(name));
    if (*size > std::numeric_limits<uint64_t>::max() - (kBlockSize - 1)) return fail("size overflow");

    const char type = block[kTypeFlag];
    if (type == 'L' || type == 'K') {
      std::optional<std::string>& slot = type == 'L' ? entry.long_name_ : entry.long_link_;
      if (slot) return fail("two long name entries describing the same member");
      // Its NUL included; checked before reading, as the record may claim any size.
      if (*size > kNewcMaxPath) {
        return fail(std::string(type == 'L' ? "GNU long name" : "GNU long link") + " of " + std::to_string(*size) +
                    " bytes is longer than an image holds (" + std::to_string(kNewcMaxPath) + " with its NUL)");
      }
      auto data = read_data(*size);
      if (!data) return fail(std::move(data.error()));
      data->resize(until_nul(*data).size());
      slot = std::move(*data);
      if (auto r = skip((kBlockSize - *size % kBlockSize) % kBlockSize); !r) return fail(std::move(r.error()));
      continue;
    }
    if (type == 'x') {
      if (entry.pax_) return fail("two pax extensions entries describing the same member");
      if (*size > kMaxPaxHeader) {
        return fail("pax extended header of " + std::to_string(*size) + " bytes is over " +
                    std::to_string(kMaxPaxHeader) + " bytes");
      }
      auto data = read_data(*size);
      if (!data) return fail(std::move(data.error()));
      entry.pax_ = std::move(*data);
      if (auto r = skip((kBlockSize - *size % kBlockSize) % kBlockSize); !r) return fail(std::move(r.error()));
      continue;
    }

    entry.type_flag_ = type;
    entry.size_ = *size;
    entry.header_path_ = name;
    entry.header_link_ = std::string(until_nul(field(block.data(), kLinkName)));
    entry.mode_field_ = std::string(field(block.data(), kMode));
    if (type == 'S') {
      if (auto r = read_sparse_map(block.data(), name, *size); !r) return fail(std::move(r.error()));
    }
    unread_ = *size;
    padding_ = (kBlockSize - *size % kBlockSize) % kBlockSize;
    return entry;
  }
}

// Checks a GNU sparse entry's map against its sizes and consumes its extension blocks; the
// payload that follows is the stored data, which callers treat as opaque.
Result<void> TarReader::read_sparse_map(const char* header, const std::string& name, uint64_t size) {
  if (field(header, kMagic) != kGnuMagic) return fail("sparse entry type listed but not GNU header");
  uint64_t end = 0;         // where the last block ends in the expanded file
  uint64_t remaining = size;  // stored bytes not yet claimed by a block
  const auto add_block = [&](const char* pair) -> Result<void> {
    if (pair[0] == 0 && pair[12] == 0) return {};  // an unused slot
    auto offset = parse_number(std::string_view(pair, 12));
    if (!offset) return fail(offset.error().message() + " when getting offset from sparse header");
    auto length = parse_number(std::string_view(pair + 12, 12));
    if (!length) return fail(length.error().message() + " when getting length from sparse header");
    if (*length != 0 && (size - remaining) % kBlockSize != 0) {
      return fail("previous block in sparse file was not aligned to 512-byte boundary");
    }
    if (*offset < end) return fail("out of order or overlapping sparse blocks");
    if (*offset > std::numeric_limits<uint64_t>::max() - *length) {
      return fail("more bytes listed in sparse file than u64 can hold");
    }
    end = *offset + *length;
    if (*length > remaining) return fail("sparse file consumed more data than the header listed");
    remaining -= *length;
    return {};
  };

  for (size_t i = 0; i < kSparsePairs; ++i) {
    if (auto r = add_block(header + kSparseMap + 24 * i); !r) return r;
  }
  bool extended = header[kSparseExtended] != 0;
  while (extended) {
    std::array<char, kBlockSize> block;
    auto got = read_block(block.data());
    if (!got) return fail(std::move(got.error()));
    if (!*got) return fail("failed to read entire block");
    for (size_t i = 0; i < kExtensionPairs; ++i) {
      if (auto r = add_block(block.data() + 24 * i); !r) return r;
    }
    extended = block[kExtensionExtended] != 0;
  }

  auto real_size = parse_number(field(header, kRealSize));
  if (!real_size) return fail(real_size.error().message() + " when getting real_size for " + lossy_utf8(name));
  if (end != *real_size) return fail("mismatch in sparse file chunks and size in header");
  if (remaining > 0) return fail("mismatch in sparse file chunks and entry size in header");
  return {};
}

}  // namespace tovrel
