/*
 * Builds the Prometheus process families from /proc text read fresh on each call: CPU and start
 * time from the process's stat file (start time also needs the system boot time), resident memory
 * from statm, the descriptor count from the fd directory and the limit from getrlimit. Each figure
 * is appended only when its source was read and parsed, so a partly unreadable /proc gives a
 * shorter list, never an error.
 */
#include "utils/metriccollector/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "utils/os/io.h"

namespace ndfs::metriccollector {
namespace {

// The file's text; "" when it cannot be read, which leaves out the figures it holds.
std::string readFile(const std::string& path) {
  ndfs::Result<std::string> text = ndfs::os::ReadFile(path);
  return text ? std::move(text).value() : std::string();
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks
// and parentheses: field 3 (state) is the first one returned.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  // Searching from the end skips a command name such as "a) b", whose own parentheses would break
  // a plain split; a text with no ')' gives no fields, which drops every stat-based figure.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

Family single(std::string name, std::string help, std::string type, double value) {
  return {std::move(name), std::move(help), std::move(type), {{{}, value}}};
}

}  // namespace

std::vector<Family> ProcessFamilies(const std::string& proc, const std::string& procRoot) {
  std::vector<Family> families;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::vector<std::string> stat = statFields(readFile(proc + "/stat"));
  // utime and stime are fields 14 and 15, starttime field 22 (counted from 1).
  if (stat.size() >= 20 && ticks > 0) {
    // Index is field number minus 3, so utime and stime are stat[11] and stat[12]: 250 + 50 ticks
    // at 100 ticks per second give 3.0 seconds. The size check above guarantees stat[19] exists.
    const double cpu = (std::strtod(stat[11].c_str(), nullptr) +
                        std::strtod(stat[12].c_str(), nullptr)) /
                       ticks;
    families.push_back(single("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.", "counter", cpu));
    std::istringstream system(readFile(procRoot + "/stat"));
    for (std::string line; std::getline(system, line);) {
      // rfind at position 0 is a prefix test; the 6 skipped characters are "btime ", and starttime
      // in ticks after boot is added to that epoch second.
      if (line.rfind("btime ", 0) == 0) {
        const double boot = std::strtod(line.c_str() + 6, nullptr);
        const double start = boot + std::strtod(stat[19].c_str(), nullptr) / ticks;
        families.push_back(single("process_start_time_seconds",
                                  "Start time of the process since unix epoch in seconds.",
                                  "gauge", start));
        break;
      }
    }
  }
  std::istringstream statm(readFile(proc + "/statm"));
  double sizePages = 0, residentPages = 0;
  // The first two statm figures are total and resident size in pages, so 1000 resident pages of
  // 4096 bytes give 4096000.
  if (statm >> sizePages >> residentPages) {
    families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              "gauge",
                              residentPages * static_cast<double>(::sysconf(_SC_PAGESIZE))));
  }
  std::error_code ec;
  std::size_t open = 0;
  // The error_code form never throws; a failure at opening or mid-listing leaves ec set and drops
  // process_open_fds rather than report a partial count.
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  if (!ec) {
    families.push_back(single("process_open_fds", "Number of open file descriptors.", "gauge",
                              static_cast<double>(open)));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                              "gauge",
                              limit.rlim_cur == RLIM_INFINITY
                                  ? -1
                                  : static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace ndfs::metriccollector
