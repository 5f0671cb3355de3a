/*
 * Checks that FormatRfc3339 writes a time in the process's local zone, set per case with a POSIX
 * TZ string via ScopedZone. POSIX offsets are inverted, so CST-8 is UTC+8; UTC gives Z, and
 * half-hour zones keep their minutes.
 */
#include "utils/time/rfc3339.h"

#include <gtest/gtest.h>

#include "test_support/scoped_zone.h"

namespace ndfs::timeutil {
namespace {

using ndfs::testing::ScopedZone;

TEST(FormatRfc3339, WritesLocalTimeWithZoneOffset) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},         {"CST-8", "2023-11-15T06:13:20+08:00"},
      {"EST5", "2023-11-14T17:13:20-05:00"},    {"IST-5:30", "2023-11-15T03:43:20+05:30"},
      {"NST3:30", "2023-11-14T18:43:20-03:30"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatRfc3339(t), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace ndfs::timeutil
