// Counting of events that may come thousands of times a second (failed accepts while the
// process is out of descriptors, refused connections) so that they can be logged without
// flooding the log: a line is due at the first event and then at most once per interval,
// and it carries the number of events since the line before. The caller passes the time,
// so tests need no clock. Not safe from several threads: one owner (the accepting loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace ndfs::routes {

inline constexpr std::chrono::minutes kReportInterval{1};

// What a due line reports; `events` is 0 when no line is due.
struct ReportLine {
  std::size_t events = 0;              // events since the line before, the last included
  bool first = false;                  // the first line of this report
  std::chrono::steady_clock::duration span{};  // time since the line before (not first)
};

class ThrottledReport {
 public:
  explicit ThrottledReport(std::chrono::steady_clock::duration interval = kReportInterval)
      : interval_(interval) {}

  // Counts one event at `now`; returns the line due now, if any.
  ReportLine Count(std::chrono::steady_clock::time_point now);

  // The line of the events counted and not reported yet, when one is due at `now` (its
  // interval has passed); else an empty line. Call it when the events have stopped, so
  // that the last ones are not left unreported.
  ReportLine Flush(std::chrono::steady_clock::time_point now);

 private:
  ReportLine take(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // when the last line was due
  std::size_t pending_ = 0;                                    // events not reported yet
};

}  // namespace ndfs::routes
