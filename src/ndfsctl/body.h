// Turns the BODY arguments of the command line into the JSON text sent to the agent.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "ndfsctl/commands.h"
#include "utils/errors/error.h"

namespace ndfs::ctl {

// `args` is empty (the body is "{}"), a single JSON object (sent unchanged, so the
// agent sees exactly what was typed), or key=value pairs (every value a JSON string; each
// key must be one of the command's body fields, named at most once). The agent checks
// required fields itself, so a missing one is not an error here. On success stores the
// JSON text in `out`; a usage error otherwise.
ndfs::Error BuildBody(const Command& command, const std::vector<std::string>& args,
                      std::string& out);

}  // namespace ndfs::ctl
