/*
 * Count adds to pending_ and reports through take when no line was due yet or interval_ has
 * passed; take empties pending_ and moves last_ to now.
 */
#include "routes/throttled_report.h"

namespace ndfs::routes {

ReportLine ThrottledReport::take(std::chrono::steady_clock::time_point now) {
  ReportLine line;
  line.events = pending_;
  line.first = !last_;
  if (last_) line.span = now - *last_;
  pending_ = 0;
  last_ = now;
  return line;
}

ReportLine ThrottledReport::Count(std::chrono::steady_clock::time_point now) {
  ++pending_;
  // With a one-minute interval, events at 0s, 10s and 70s give a first line of 1 event, none, then
  // 2 events with span 70s.
  if (!last_ || now - *last_ >= interval_) return take(now);
  return {};
}

ReportLine ThrottledReport::Flush(std::chrono::steady_clock::time_point now) {
  if (pending_ == 0 || !last_ || now - *last_ < interval_) return {};
  return take(now);
}

}  // namespace ndfs::routes
