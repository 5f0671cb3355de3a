// The agent's command-line options (-conf, -logfile, -check-config, -version) and their
// parser. The parsed
// values are process-wide, set once by main before start-up and only read afterwards.
// Parsing is not thread-safe; it runs once on the main thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ndfs::app {

inline constexpr const char* kDefaultConfPath = "ndfs.yaml";
inline constexpr const char* kDefaultLogPath = "ndfs.log";

struct Options {
  std::string confPath = kDefaultConfPath;
  std::string logPath = kDefaultLogPath;
  bool checkConfig = false;  // check the configuration file and exit
  bool version = false;      // print the version line and exit
};

// The options start-up reads.
extern std::string confPath;
extern std::string logPath;

// Parses `args` (the arguments after the program name) onto `out`. An option is its
// name after one or two dashes, with its value after "=" or as the next argument;
// parsing stops at the first non-option or after "--", and a later option wins. A switch
// (-check-config, -version) is on when named alone; "=true"/"=false" (and the other
// spellings of Go's flag package) set it explicitly.
// Returns nothing when start-up should go on. Otherwise returns the exit status after
// writing to `err`: 0 after -h/-help (usage text), 2 for an undefined option, a missing
// value, a bad switch value or a malformed option (a message, then the usage text).
std::optional<int> ParseOptions(const std::string& program, const std::vector<std::string>& args,
                                Options& out, std::ostream& err);

// The usage text, headed "Usage of <program>:".
std::string Usage(const std::string& program);

}  // namespace ndfs::app
