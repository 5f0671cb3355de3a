// The agent's start-up sequence and its end-of-process reporting. Runs on the main
// thread, which then becomes the HTTP server's accepting thread.
#pragma once

#include "utils/errors/error.h"

namespace ndfs::app {

// The listen address when http.addr is empty: every local address, port 8866.
inline constexpr const char* kDefaultHttpAddr = ":8866";

// Brings the agent up with confPath and logPath: logging, the HTTP engine, the
// configuration, the file-system driver, the heartbeat thread, then serves until the
// server fails. Returns the error of a step that returned one (the caller writes it to
// standard error and exits with 2). An abort raised on this thread after the engine is
// built is logged as "nimbra-dfs aborted: ..." and gives no error. A failed logging
// set-up or a duplicate command path is thrown past the caller (ndfs::Abort).
ndfs::Error startNimbraDFS();

// Makes an exception that nothing catches, on any thread, end the process with its
// message on standard error and exit status 2.
void InstallAbortReporter();

}  // namespace ndfs::app
