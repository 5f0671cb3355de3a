// One ndfsctl run: opens the callback listener, sends the command, waits for its result
// and decides the exit status. Uses the process's standard streams only through the
// streams given.
#pragma once

#include <ostream>

#include "ndfsctl/args.h"

namespace ndfs::ctl {

// Runs the command described by `options` (not a help request). Writes the result JSON
// to `out` and diagnostics to `err`; `terminal` selects indented output. Returns the
// exit status (result.h).
int Run(const Options& options, std::ostream& out, std::ostream& err, bool terminal);

// Reads a bearer token: the file's text without surrounding white space. Errors: the file
// cannot be read, is larger than 4 KiB, is empty, or holds characters a header cannot
// carry (controls, non-ASCII, or white space inside the token).
ndfs::Error ReadToken(const std::string& path, std::string& token);

}  // namespace ndfs::ctl
