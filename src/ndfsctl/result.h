// Reads the agent's callback body and decides what ndfsctl prints and how it exits.
// Stateless; thread-safe.
#pragma once

#include <string>

namespace ndfs::ctl {

// Exit statuses of ndfsctl.
inline constexpr int kExitSuccess = 0;  // the command's "success" was true
inline constexpr int kExitFailed = 1;   // the agent carried the command out and it failed
inline constexpr int kExitError = 2;    // usage, transport, time-out or an unreadable result

struct Outcome {
  int exitCode = kExitError;
  std::string output;   // for standard output: the result JSON and a line feed; may be empty
  std::string message;  // for standard error (one or more lines, each ending in a line feed)
};

// The outcome for a callback body: its JSON with the agent's key order, indented when
// `pretty` (for a terminal) or compact; exit 0 when "success" is true, 1 when it is false
// (with the "error" text on standard error, prefixed with `command`), 2 when the body is
// not a JSON object with a boolean "success". Control characters are never printed raw.
Outcome InterpretResult(const std::string& command, const std::string& body, bool pretty);

}  // namespace ndfs::ctl
