/*
 * Checks ParseDuration against Go's duration syntax and its exact error texts, and FormatSeconds
 * against Go's written form. ParseDuration returns an Error and writes its result through an
 * out-parameter.
 */
#include "utils/time/duration.h"

#include <gtest/gtest.h>

namespace ndfs::timeutil {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsGoDurations) {
  // Covers fractions, combined units, a leading sign or dot, and a second microsecond spelling
  // given as escaped bytes.
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"0", 0ns},         {"1h", 1h},           {"90s", 90s},          {"1h30m", 90min},
      {"2.5s", 2500ms},   {"300ms", 300ms},     {"1.5h", 90min},       {"-1m", -1min},
      {"+5s", 5s},        {"10us", 10us},       {"10\xc2\xb5s", 10us}, {"7ns", 7ns},
      {".5s", 500ms},     {"1m0.5s", 60500ms},
  };
  for (const auto& [text, want] : cases) {
    std::chrono::nanoseconds got{};
    const ndfs::Error err = ParseDuration(text, got);
    EXPECT_FALSE(err) << text << ": " << err.Text();
    EXPECT_EQ(got, want) << text;
  }
}

TEST(ParseDuration, RefusesWhatGoRefuses) {
  // 3000000h is about 1.08e19 ns, past the signed 64-bit nanosecond limit of about 9.22e18
  // (roughly 2562047h), so an overflow reports the same invalid text as bad syntax.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"h", "time: invalid duration \"h\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : cases) {
    std::chrono::nanoseconds got{};
    const ndfs::Error err = ParseDuration(text, got);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), want);
  }
}

// Units up to the largest nonzero one are all written, so 3600s gives 1h0m0s, while 45s has no
// leading 0m.
TEST(FormatSeconds, WritesGoForm) {
  EXPECT_EQ(FormatSeconds(0s), "0s");
  EXPECT_EQ(FormatSeconds(45s), "45s");
  EXPECT_EQ(FormatSeconds(65s), "1m5s");
  EXPECT_EQ(FormatSeconds(3600s), "1h0m0s");
  EXPECT_EQ(FormatSeconds(-61s), "-1m1s");
}

}  // namespace
}  // namespace ndfs::timeutil
