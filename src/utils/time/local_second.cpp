/*
 * Formats again only when the second or the zone state has changed since the last call; the
 * returned view points into the instance and holds until the next call.
 */
#include "utils/time/local_second.h"

namespace ndfs::timeutil {

std::string_view LocalSecondText::At(std::time_t second) {
  if (second != shown_ || length_ == 0 || ::timezone != zoneOffset_ ||
      ::tzname[0] != zoneName_) {
    std::tm parts{};
    localtime_r(&second, &parts);
    length_ = std::strftime(text_, sizeof text_, pattern_, &parts);
    shown_ = second;
    zoneOffset_ = ::timezone;
    zoneName_ = ::tzname[0];
  }
  return {text_, length_};
}

}  // namespace ndfs::timeutil
