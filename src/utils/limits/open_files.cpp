/*
 * Raises the soft open-descriptor limit toward the hard one: RaiseOpenFileLimit reads the limits,
 * asks OpenFileTarget for the goal, with kernelCeiling standing in for an unlimited hard limit,
 * and sets only the soft value.
 */
#include "utils/limits/open_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "utils/log/log.h"

namespace ndfs::limits {
namespace {

constexpr const char* kNrOpenPath = "/proc/sys/fs/nr_open";
// The kernel's default ceiling, should its setting be unreadable.
constexpr rlim_t kDefaultNrOpen = 1 << 20;

// Falls back to kDefaultNrOpen when the file cannot be read or parsed or holds 0.
rlim_t kernelCeiling() {
  std::ifstream in(kNrOpenPath);
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return kDefaultNrOpen;
}

}  // namespace

// E.g. soft 1024 and hard 524288 give 524288; an unlimited hard limit with ceiling 1048576 gives
// 1048576; an unlimited soft limit, or one at or above the hard limit, is returned unchanged, so
// the limit is never lowered.
rlim_t OpenFileTarget(const rlimit& current, rlim_t kernelCeiling) {
  // RLIMIT_NOFILE can never be raised past nr_open, whatever the hard limit says.
  const rlim_t hard = current.rlim_max == RLIM_INFINITY ? kernelCeiling : current.rlim_max;
  return current.rlim_cur == RLIM_INFINITY || current.rlim_cur >= hard ? current.rlim_cur : hard;
}

ndfs::Error RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ndfs::Error err = ndfs::NewError(
        std::string("unable to read the open file limit: ") + std::strerror(errno));
    ndfs::log::Warnf("{}", err.Text());
    return err;
  }
  const rlim_t before = limit.rlim_cur;
  const rlim_t target = OpenFileTarget(limit, kernelCeiling());
  // Nothing to change, so setrlimit is skipped and success returned.
  if (target == before) {
    ndfs::log::Infof("open file limit: {} (already the hard limit)", before);
    return {};
  }
  // rlim_max keeps the value read, so the hard limit is untouched.
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ndfs::Error err = ndfs::NewError(std::string("unable to raise the open file limit from ") +
                                     std::to_string(before) + ": " + std::strerror(errno));
    ndfs::log::Warnf("{}", err.Text());
    return err;
  }
  ndfs::log::Infof("open file limit raised from {} to {}", before, target);
  return {};
}

}  // namespace ndfs::limits
