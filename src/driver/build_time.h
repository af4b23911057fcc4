#pragma once
// The one time stamp every record of an image carries: the clock's, or SOURCE_DATE_EPOCH's for
// reproducible images.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/error.h"

namespace tovrel {

// Seconds since 1970-01-01 00:00:00 UTC as a record stores them: 0 before the epoch, else the
// low 32 bits.
uint32_t clamp_archive_time(int64_t seconds);

// The clock's time, clamped.
uint32_t archive_timestamp();

// A SOURCE_DATE_EPOCH value, clamped as the clock is. It must be written as `date +%s` writes:
// an optional '-' and decimal digits, nothing else, within 64 bits; anything else is an error.
Result<uint32_t> parse_source_date_epoch(std::string_view text);

// SOURCE_DATE_EPOCH's value (BuildEnvironment::source_date_epoch) when it is set (even to
// nothing), else the clock.
Result<uint32_t> build_timestamp(const std::optional<std::string>& source_date_epoch);

}  // namespace tovrel
