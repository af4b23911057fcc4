#pragma once
// The newc ("070701") record writer.

#include <cstdint>
#include <string_view>

#include "archive/sink.h"
#include "formats/error.h"

namespace tovrel {

inline constexpr uint32_t kNewcDirectoryType = 0040000;
inline constexpr uint32_t kNewcFileType = 0100000;
inline constexpr uint32_t kNewcSymlinkType = 0120000;
inline constexpr uint32_t kNewcTypeMask = 0170000;
inline constexpr std::string_view kNewcTrailerName = "TRAILER!!!";
// The longest name (its NUL included) and symbolic link target an image holds: the kernel's
// PATH_MAX, which its unpacker and tovrel-ls hold records to.
inline constexpr uint32_t kNewcMaxPath = 4096;

// Writes one complete record: header, name, NUL and padding, then the data and its padding.
// Fails without writing anything if the name or data is too long for a 32-bit header field.
Result<void> write_newc_entry(ByteSink& sink, uint32_t ino, uint32_t mode, uint32_t mtime, std::string_view name,
                              std::string_view data);

// The bytes write_newc_entry writes for a name and data of these lengths.
uint64_t newc_record_size(uint64_t name_length, uint64_t data_length);

// Whether a name and data of these lengths fit the 32-bit namesize and filesize fields.
bool newc_fits(uint64_t name_length, uint64_t data_length);

}  // namespace tovrel
