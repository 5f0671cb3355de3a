// The agent's start-up sequence and its end-of-process reporting. Runs on the main
// thread, which then becomes the HTTP server's accepting thread.
#pragma once

#include <string>
#include <utility>

#include "utils/errors/error.h"

namespace ndfs::app {

// The listen address when http.addr is empty: every local address, port 8866.
inline constexpr const char* kDefaultHttpAddr = ":8866";

// Exit status of a start-up that stopped on an abort (a storage that cannot be
// connected, a volume that cannot be formatted): a failure, so that a service manager
// restarts the agent only as its failure policy says and lists the unit as failed.
inline constexpr int kAbortExitStatus = 3;

// The error startNimbraDFS returns after a caught abort; its text is
// "nimbra-dfs aborted: " and the abort's text.
class StartupAbortError : public ndfs::ErrorValue {
 public:
  explicit StartupAbortError(std::string what) : what_(std::move(what)) {}
  std::string Error() const override { return "nimbra-dfs aborted: " + what_; }

 private:
  std::string what_;
};

// Brings the agent up with confPath and logPath: logging, the HTTP engine, the
// configuration, the file-system driver, the heartbeat thread, then serves until the
// server fails. Returns the error of a step that returned one (the caller writes it to
// standard error and exits with 2). An abort raised on this thread after the engine is
// built is logged as "nimbra-dfs aborted: ..." and returned as a StartupAbortError (the
// caller writes it to standard error and exits with kAbortExitStatus). A failed logging
// set-up or a duplicate command path is thrown past the caller (ndfs::Abort).
ndfs::Error startNimbraDFS();

// The exit status for what startNimbraDFS returned: 0 for none, kAbortExitStatus for a
// StartupAbortError, 2 for any other error.
int ExitStatusFor(const ndfs::Error& err);

// Makes an exception that nothing catches, on any thread, end the process with its
// message on standard error and exit status 2.
void InstallAbortReporter();

}  // namespace ndfs::app
