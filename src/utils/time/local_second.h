// Local wall-clock text of whole seconds. Converting to the local zone takes the C
// library's process-wide time-zone lock and strftime is not free either, which shows at
// many log lines a second; the text changes only once a second, so it is formatted once
// per second, and again when tzset() has switched the zone. One instance serves one
// thread: keep it thread_local.
#pragma once

#include <ctime>
#include <string_view>

namespace ndfs::timeutil {

class LocalSecondText {
 public:
  // `pattern` is a strftime pattern whose text is at most 63 bytes; it must outlive the
  // instance (a literal).
  explicit LocalSecondText(const char* pattern) : pattern_(pattern) {}

  // The text of `second` in the process's local time zone.
  std::string_view At(std::time_t second);

 private:
  const char* pattern_;
  std::time_t shown_ = -1;
  long zoneOffset_ = 0;  // ::timezone and ::tzname[0] when the text was made
  const char* zoneName_ = nullptr;
  char text_[64] = {};
  std::size_t length_ = 0;
};

}  // namespace ndfs::timeutil
