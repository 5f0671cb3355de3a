// Runs one outside program to its end with a list of separate arguments (never through
// a shell of its own) and captures its standard output and standard error. Stateless;
// safe to call from any number of threads at once, each call owns its child.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/env/env.h"
#include "utils/errors/error.h"

namespace ndfs::cmd {

struct CmdOutput {
  std::string stdout_;  // everything the program wrote to standard output
  std::string stderr_;  // everything the program wrote to standard error
  ndfs::Error err;      // absent when the program exited with status 0
};

struct CmdOptions {
  // Texts that must never reach the log: each occurrence inside a logged argument is
  // replaced by "******".
  std::vector<std::string> secrets;
  // Variables added to (or replacing in) the agent's environment for this child only;
  // the way to hand a secret to a program without putting it on its command line.
  std::vector<std::pair<std::string, std::string>> env;
  // Where a bare program name is looked up (its ProgramSearchPath).
  ndfs::env::Env* host = ndfs::env::Env::Default();
  // When not -1, the child's standard output goes to this descriptor (which the caller
  // keeps owning) instead of memory, and CmdOutput::stdout_ stays empty: for output too
  // large to hold, written straight to a file.
  int stdoutFd = -1;
};

// Runs `name` (a path with "/", or a bare name looked up in the directories of
// `options.host`, $PATH for the agent) with `arg`, standard
// input from /dev/null, and waits for it and for both streams to close. Errors:
// "exit status N", "signal: killed" (plus " (core dumped)"), a not-found text naming the
// program ("exec: \"NAME\": executable file not found in $PATH") or a start failure
// ("failed to start PATH: <system reason>"); both leave the buffers empty. The child gets
// the agent's environment plus `options.env`, the default signal dispositions, and no
// descriptor of the agent beyond 0, 1 and 2. Logs FormatCmdLine's text at debug level.
CmdOutput GetCmdOutput(const std::string& name, const std::vector<std::string>& arg,
                       const CmdOptions& options = {});

// The debug-log text of a run: `name` immediately followed by "[", the arguments joined
// by single blanks, and "]", with every occurrence of a non-empty secret (in the name
// or any argument) replaced by "******", then escaped (ndfs::strings::Escaped), so that an
// argument taken from a request cannot break the line.
std::string FormatCmdLine(const std::string& name, const std::vector<std::string>& arg,
                          const std::vector<std::string>& secrets);

}  // namespace ndfs::cmd
