/*
 * Builds the stamp from the fields that localtime_r fills in, including the offset it reports in
 * tm_gmtoff.
 */
#include "utils/time/rfc3339.h"

#include <fmt/format.h>

namespace ndfs::timeutil {

std::string FormatRfc3339(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // An offset of -19800 s prints as "-05:30".
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace ndfs::timeutil
