/*
 * Pins down how a build time given as text becomes an unsigned 32-bit number, which texts are
 * refused, and when the clock is read instead.
 */
#include "driver/build_time.h"

#include <gtest/gtest.h>

#include "support/result.h"

namespace tovrel {
namespace {

TEST(SourceDateEpoch, ParsedAndClampedAsTheClockIs) {
  struct Case {
    std::string text;
    uint32_t want;
  };
  // Negative values become 0 before the cut: the low 32 bits of -1 would be 4294967295. Above that
  // range the high bits go, so 4294967297, which is 2^32 + 1, gives 1.
  const Case cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"4294967295", 4294967295u},
      {"4294967296", 0},  // the low 32 bits, as the clock's time is cut
      {"4294967297", 1},
      {"9223372036854775807", 4294967295u},
      {"-1", 0},  // before the epoch
      {"-9223372036854775808", 0},
      {"007", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_source_date_epoch(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SourceDateEpoch, RejectsAnythingButDecimalSeconds) {
  // The two long numbers lie one past either end of a signed 64-bit integer.
  for (const std::string text : {"", "-", "+5", " 5", "5 ", "5\n", "1.5", "0x10", "1e9", "12abc", "--1",
                                 "9223372036854775808", "-9223372036854775809", "\xff"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_chain(parse_source_date_epoch(text)),
              "invalid SOURCE_DATE_EPOCH '" + (text == "\xff" ? std::string("\xEF\xBF\xBD") : text) +
                  "': expected whole seconds since 1970-01-01 00:00:00 UTC, as `date +%s` prints them");
  }
}

TEST(SourceDateEpoch, TheEnvironmentWinsOverTheClock) {
  {
    const auto got = build_timestamp("1234");
    ASSERT_OK(got);
    EXPECT_EQ(*got, 1234u);
  }
  // Set but empty is an error; only nullopt, the unset variable, falls back to the clock.
  EXPECT_FALSE(build_timestamp("").has_value());
  const auto got = build_timestamp(std::nullopt);
  ASSERT_OK(got);
  EXPECT_GT(*got, 1700000000u);  // the clock
}

}  // namespace
}  // namespace tovrel
