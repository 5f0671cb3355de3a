// Durations written the way Go writes them ("1h", "90s", "1h30m", "2.5s", "300ms"), for
// settings that operators copy between this agent and its Go neighbours. Stateless;
// thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/errors/error.h"

namespace ndfs::timeutil {

// Parses a sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an optional leading sign; "0"
// alone is zero. Returns `time: invalid duration "<text>"` (or `missing unit`,
// `unknown unit`) as Go does, and fails on overflow.
ndfs::Error ParseDuration(std::string_view text, std::chrono::nanoseconds& out);

// Whole seconds in Go's form: "0s", "45s", "1m5s", "1h0m0s" (negative with a "-").
std::string FormatSeconds(std::chrono::seconds d);

}  // namespace ndfs::timeutil
