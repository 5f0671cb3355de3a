// -check-config: the configuration file read with exactly the agent's rules, every
// problem reported, nothing started and no log written. Runs once on the main thread.
#pragma once

#include <ostream>
#include <string>

namespace ndfs::app {

// Reads the file at `path` and writes each problem to `err`, one line each, prefixed
// with the path: a read error, decoding errors, keys that match no setting (with their
// line numbers) and, once the file decodes, an unsupported storage.driver.type, the
// settings the chosen driver needs that are empty, and security.allowedPaths entries
// that are not absolute (they would allow nothing). Returns the exit status: 0 (and one
// line on `out`) when there is no problem, 1 otherwise.
int CheckConfig(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace ndfs::app
