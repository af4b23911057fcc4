#include "init/btrfs_superblock.h"

#include <cstdio>

namespace tovrel::init {
namespace {

// The superblock's fields used here, little-endian, at these offsets (struct btrfs_super_block).
constexpr size_t kFsid = 0x20;
constexpr size_t kMagic = 0x40;
constexpr std::string_view kMagicBytes = "_BHRfS_M";
constexpr size_t kNumDevices = 0x88;
constexpr size_t kSysChunkArraySize = 0xa0;
// struct btrfs_dev_item of this member: devid at its start, its UUID at 0x42 into it.
constexpr size_t kDevItem = 0xc9;
constexpr size_t kDevItemUuid = 0x42;
constexpr size_t kLabel = 0x12b;
constexpr size_t kLabelSize = 256;
// The system chunks: pairs of a disk key (17 bytes) and a chunk item of 48 bytes, whose
// num_stripes (u16 at 44) stripes of 32 bytes follow it: devid, offset, member UUID.
constexpr size_t kSysChunkArray = 0x32b;
constexpr size_t kSysChunkArrayMax = 2048;
constexpr size_t kDiskKeySize = 17;
constexpr size_t kChunkSize = 48;
constexpr size_t kChunkNumStripes = 44;
constexpr size_t kStripeSize = 32;
constexpr size_t kStripeUuid = 16;

uint64_t le(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string uuid_text(std::string_view bytes, size_t at) {
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[at + i]));
    text += hex;
  }
  return text;
}

}  // namespace

std::optional<BtrfsSuperblock> parse_btrfs_superblock(std::string_view bytes) {
  if (bytes.size() < kBtrfsSuperblockSize || bytes.substr(kMagic, kMagicBytes.size()) != kMagicBytes) {
    return std::nullopt;
  }
  BtrfsSuperblock sb;
  sb.fsid = uuid_text(bytes, kFsid);
  sb.num_devices = le(bytes, kNumDevices, 8);
  sb.devid = le(bytes, kDevItem, 8);
  sb.dev_uuid = uuid_text(bytes, kDevItem + kDevItemUuid);
  const std::string_view label = bytes.substr(kLabel, kLabelSize);
  sb.label = std::string(label.substr(0, label.find('\0')));
  const uint64_t array_size = le(bytes, kSysChunkArraySize, 4);
  if (array_size > kSysChunkArrayMax) return std::nullopt;
  const std::string_view array = bytes.substr(kSysChunkArray, array_size);
  for (size_t at = 0; at < array.size();) {
    if (array.size() - at < kDiskKeySize + kChunkSize) return std::nullopt;
    const size_t chunk = at + kDiskKeySize;
    const uint64_t stripes = le(array, chunk + kChunkNumStripes, 2);
    if (stripes == 0 || (array.size() - chunk - kChunkSize) / kStripeSize < stripes) return std::nullopt;
    for (uint64_t i = 0; i < stripes; ++i) {
      const size_t stripe = chunk + kChunkSize + i * kStripeSize;
      sb.system_stripes.push_back({le(array, stripe, 8), uuid_text(array, stripe + kStripeUuid)});
    }
    at = chunk + kChunkSize + stripes * kStripeSize;
  }
  return sb;
}

}  // namespace tovrel::init
