#include "routes/throttled_report.h"

#include <gtest/gtest.h>

namespace ndfs::routes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A steady stream of events: a line at the first, then one per interval with the count
// since the line before; what comes after the last line is reported by a Flush once the
// interval is over, not before.
TEST(ThrottledReport, ReportsTheFirstEventThenAtMostOncePerInterval) {
  ThrottledReport report(60s);
  const Clock::time_point start{};
  struct Step {
    Clock::duration at;
    bool flush;
    std::size_t events;  // 0: no line due
    bool first;
    Clock::duration span;
  };
  const Step steps[] = {
      {0s, false, 1, true, 0s},       // the first event is reported at once
      {1s, false, 0, false, 0s},      // then counted
      {59s, false, 0, false, 0s},
      {59s, true, 0, false, 0s},      // a flush within the interval says nothing
      {60s, false, 3, false, 60s},    // the interval is over: this one and the two before
      {61s, false, 0, false, 0s},
      {90s, true, 0, false, 0s},
      {125s, true, 1, false, 65s},    // events have stopped: the flush reports the rest
      {200s, true, 0, false, 0s},     // nothing left
      {300s, false, 1, false, 175s},  // a new event after a quiet time: at once
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    const ReportLine line = s.flush ? report.Flush(start + s.at) : report.Count(start + s.at);
    EXPECT_EQ(line.events, s.events);
    if (line.events == 0) continue;
    EXPECT_EQ(line.first, s.first);
    EXPECT_EQ(line.span, s.span);
  }
}

TEST(ThrottledReport, AFlushBeforeAnyEventSaysNothing) {
  ThrottledReport report(60s);
  EXPECT_EQ(report.Flush(Clock::time_point{} + 3600s).events, 0u);
}

}  // namespace
}  // namespace ndfs::routes
