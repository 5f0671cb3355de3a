// The mount-point health check behind /ping: four stages in order (mount table,
// accessibility, hang, disk usage), the middle two on probe threads bounded by 10
// seconds. Safe to run from several threads at once; checks of the same path share a
// probe that is still running instead of starting another.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/env/env.h"
#include "utils/errors/error.h"
#include "utils/file/mount_table.h"

namespace ndfs::file {

struct HealthCheckResult {
  bool IsHealthy = true;
  std::string ErrorType;  // "", or MTAB_CHECK_ERROR, ACCESSIBILITY_ERROR, HANG_CHECK_ERROR, GET_DISK_USAGE_ERROR
  std::string ErrorMsg;
  std::chrono::system_clock::time_point CheckedAt;
  std::string TargetPath;
  std::uint64_t Usage = 0;  // used bytes; 0 unless all stages passed
};

// Where the check looks, how long each probe stage may take, and the system it asks; the
// agent always uses the defaults. `env` must outlive the probes the check starts, also
// those it stops waiting for.
struct HealthCheckOptions {
  std::string mtabPath = kMtabPath;
  std::chrono::milliseconds limit = std::chrono::seconds(10);  // each stage's own bound
  ndfs::env::Env* env = ndfs::env::Env::Default();
};

// Checks `dirPath`; never fails as a call, every problem is in the result.
HealthCheckResult CheckMountPointHealth(const std::string& dirPath,
                                        const HealthCheckOptions& options = {});

// Used bytes of the file system holding `path`: f_bsize * (f_blocks - f_bfree).
// The call runs as a bounded probe: a file system that does not answer by `deadline`
// gives "statfs failed: no answer within the time limit". Error "statfs failed: ...".
// The call goes through `env`, which must outlive the probe.
struct DiskUsage {
  std::uint64_t used = 0;
  ndfs::Error err;
};
DiskUsage GetDiskUsage(std::chrono::steady_clock::time_point deadline, const std::string& path,
                       ndfs::env::Env* env = ndfs::env::Env::Default());

}  // namespace ndfs::file
