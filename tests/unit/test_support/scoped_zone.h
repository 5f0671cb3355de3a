// Sets the process's local time zone (a POSIX TZ text, no zone database needed) for
// the life of the object and puts the previous one back. Tests only; not thread-safe.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace ndfs::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace ndfs::testing
