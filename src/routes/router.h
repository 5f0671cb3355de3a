// The HTTP engine of the command API: the command table, the dispatcher for every
// request no route takes, the API document route, and serving. Built once on the
// start-up thread; the command table is read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/errors/error.h"

namespace ndfs::routes {

class Engine;  // owns the HTTP server and its routes

// Builds the engine: access log and crash recovery, the nine commands (logging
// "a command path[%s] is registered" for each), the GET "/swagger/*" route and the
// dispatcher as fallback. Throws ndfs::Abort("duplicate handler for the path[...]").
std::shared_ptr<Engine> InitRouter();

// Serves the engine on `addr` ("host:port" or ":port"); blocks until the server stops
// and returns the error that stopped it (for example an address already in use).
// `onListening`, when given, runs once the address is bound and connections are taken.
ndfs::Error Serve(Engine& engine, const std::string& addr,
                  const std::function<void()>& onListening = nullptr);

}  // namespace ndfs::routes
