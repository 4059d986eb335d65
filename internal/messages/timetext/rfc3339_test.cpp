/*
 * Checks that accepted texts give the exact instant, that near misses are refused, and that stamps
 * drop the fraction. Instants are compared as nanoseconds since the epoch.
 */
#include "internal/messages/timetext/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace voq::internal::messages::timetext {
namespace {

// Reads the optional without a test, so the caller must first assert that it holds a time.
std::int64_t Nanos(const std::optional<Time>& time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
}

TEST(RFC3339, ReadsZonesAndFractions) {
  struct Case {
    std::string text;
    std::int64_t nanoseconds;
  };
  // The first three texts name the same instant in different zones, so an offset applied with the
  // wrong sign fails.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000'000000000},
      {"2023-11-15T06:13:20+08:00", 1700000000'000000000},
      {"2023-11-14T20:43:20-01:30", 1700000000'000000000},
      {"2023-11-14T22:13:20.123456789Z", 1700000000'123456789},
      {"2023-11-14T22:13:20.5Z", 1700000000'500000000},
      {"2024-02-29T00:00:00Z", 1709164800'000000000},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    const auto time = ParseRFC3339(c.text);
    ASSERT_TRUE(time.has_value()) << c.text;
    EXPECT_EQ(Nanos(time), c.nanoseconds) << c.text;
  }
}

TEST(RFC3339, RefusesOtherForms) {
  // Most of these texts are one step from a valid one: a space for the T, no zone, a zone without
  // its colon, a point without digits, or a field just past its range.
  for (const char* text : {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20+0800",
                           "2023-11-14T22:13Z", "2023-11-14T22:13:20.Z", "2023-02-29T00:00:00Z", "2023-04-31T00:00:00Z",
                           "2023-11-14T24:00:00Z", "2023-11-14T22:13:60Z", "2023-13-01T00:00:00Z",
                           "2023-11-14T22:13:20Zjunk", "Nov 14 2023", "2023-11-14T22:13:20+24:00"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(RFC3339, WholeSecondsDropTheFraction) {
  EXPECT_EQ(WholeSecondsMicros(*ParseRFC3339("2023-11-14T22:13:20.999Z")), 1700000000'000000u);
  // One second before the epoch must give 0, not a huge unsigned number.
  EXPECT_EQ(WholeSecondsMicros(*ParseRFC3339("1969-12-31T23:59:59Z")), 0u);
}

}  // namespace
}  // namespace voq::internal::messages::timetext
