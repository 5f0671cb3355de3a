// The standard process metrics of the Prometheus conventions, read from /proc on each
// call: process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds,
// process_max_fds and process_start_time_seconds. A value that cannot be read is left
// out. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "utils/metriccollector/exposition.h"

namespace ndfs::metriccollector {

// `proc` is the /proc directory of the process ("/proc/self"); `procRoot` holds the
// system-wide "stat" file ("/proc").
std::vector<Family> ProcessFamilies(const std::string& proc = "/proc/self",
                                    const std::string& procRoot = "/proc");

}  // namespace ndfs::metriccollector
