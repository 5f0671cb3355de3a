// -check-config: the configuration file read with exactly the agent's rules and checked
// by the validation start-up runs (validate_config.h); nothing started and no log
// written. Runs once on the main thread.
#pragma once

#include <ostream>
#include <string>

namespace ndfs::app {

// Reads the file at `path` and writes each finding of ValidateConfig to `err`, one line
// each (FindingLine: the path, "warning: " for a warning, the text naming the key), or
// the read error. Returns the exit status: 0 (and one line on `out`) when there is
// nothing to report, 1 otherwise: a warning counts, since it names something the
// operator has to set right even though the agent would start.
int CheckConfig(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace ndfs::app
