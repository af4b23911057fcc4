/*
 * Encodes one archive member at a time as a newc record and sends it to a ByteSink piece by piece.
 * write_newc_entry checks the lengths with newc_fits before its first write, then emits header,
 * name and data with their padding. newc_record_size computes the same layout without writing, so
 * a change to one must be made in the other.
 */
#include "archive/newc.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tovrel {
namespace {

constexpr size_t kHeaderSize = 110;
constexpr char kZeros[4] = {0, 0, 0, 0};

// newc: "070701" and 13 fields of 8 lower-case hex digits, then the name and a NUL;
// header+name and the data are each padded to a multiple of 4 bytes.
void put_hex(char* out, uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Digits are filled from the right, which leaves leading zeros: 110 becomes "0000006e".
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

// The outer remainder turns 4 into 0 for a multiple of 4: 115 needs 1 byte, 116 needs none.
uint64_t pad4(uint64_t n) { return (4 - n % 4) % 4; }

}  // namespace

bool newc_fits(uint64_t name_length, uint64_t data_length) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The name limit is strict because the namesize field also counts the closing NUL.
  return name_length < kMax && data_length <= kMax;
}

uint64_t newc_record_size(uint64_t name_length, uint64_t data_length) {
  // For the name "init" and 6 bytes of data, head is 110 + 4 + 1 = 115, padded to 116, and the
  // data is padded to 8, so the record takes 124 bytes.
  const uint64_t head = kHeaderSize + name_length + 1;
  return head + pad4(head) + data_length + pad4(data_length);
}

Result<void> write_newc_entry(ByteSink& sink, uint32_t ino, uint32_t mode, uint32_t mtime, std::string_view name,
                              std::string_view data) {
  if (!newc_fits(name.size(), data.size())) {
    return fail("archive entry is too large for a newc record (4 GiB or more)");
  }
  const uint32_t namesize = static_cast<uint32_t>(name.size() + 1);
  const uint32_t nlink = (mode & kNewcTypeMask) == kNewcDirectoryType ? 2 : 1;
  const std::array<uint32_t, 13> fields = {
      ino, mode, 0, 0, nlink, mtime, static_cast<uint32_t>(data.size()), 0, 0, 0, 0, namesize, 0,
  };
  std::array<char, kHeaderSize> header;
  std::copy_n("070701", 6, header.begin());
  for (size_t i = 0; i < fields.size(); ++i) put_hex(header.data() + 6 + 8 * i, fields[i]);

  if (auto r = sink.write_all({header.data(), header.size()}); !r) return r;
  if (auto r = sink.write_all(name); !r) return r;
  if (auto r = sink.write_all({kZeros, 1}); !r) return r;
  if (const auto pad = pad4(kHeaderSize + namesize); pad != 0) {
    if (auto r = sink.write_all({kZeros, pad}); !r) return r;
  }
  if (!data.empty()) {
    if (auto r = sink.write_all(data); !r) return r;
    if (const auto pad = pad4(data.size()); pad != 0) {
      if (auto r = sink.write_all({kZeros, pad}); !r) return r;
    }
  }
  return {};
}

}  // namespace tovrel
