// Durations written the way Go writes them ("60s", "1m30s", "1.5h", "250ms"), for
// settings and options that operators copy between this agent and its Go neighbours.
// Stateless; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/errors/error.h"

namespace ndfs::timeutil {

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), such as "300ms", "-1.5h" or "2h45m"; "0" needs
// no unit. On success stores the value in `out` and returns no error. Failures (`out`
// unchanged): `time: invalid duration "<text>"` (also for values beyond about 292 years),
// `time: missing unit in duration "<text>"`, `time: unknown unit "<unit>" in duration
// "<text>"`.
ndfs::Error ParseDuration(std::string_view text, std::chrono::nanoseconds& out);

// The shortest text that ParseDuration reads back to `d`: "0s", "1.5µs", "250ms",
// "1m30s", "1h0m0s", "-2s". Units below a second are used only for values under one
// second.
std::string FormatDuration(std::chrono::nanoseconds d);

// FormatDuration for whole seconds: "0s", "45s", "1m5s", "1h0m0s", "-1m1s".
std::string FormatSeconds(std::chrono::seconds d);

}  // namespace ndfs::timeutil
