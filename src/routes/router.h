// The command API's request handling above the HTTP transport: caller authentication
// (when configured), the API document routes under /swagger/, and the command
// dispatcher for every other request. Built and configured once on the start-up
// thread; the command table and the security settings are read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "routes/engine.h"
#include "utils/errors/error.h"
#include "utils/errors/result.h"
#include "utils/file/health_check.h"

namespace ndfs::routes {

// Builds the engine: registers the nine commands (logging "a command path[%s] is
// registered" for each; /ping checks with `health`) and serves every request through the
// router. Throws ndfs::Abort("duplicate handler for the path[...]").
std::shared_ptr<Engine> InitRouter(const ndfs::file::HealthCheckOptions& health = {});

// Applies the security settings of `config` before serving:
// - security.tokenFile: every request must then carry "Authorization: Bearer <token>",
//   else it is answered 401 with the body null and a warning;
// - security.tlsCertFile and security.tlsKeyFile: the engine serves TLS;
// - security.clientCAFile (with TLS): clients must present a certificate signed by it.
// Returns an error naming the setting when a file is missing, unsafe or unusable; the
// agent must then not start. Without these settings nothing changes. Called before
// serving; each call replaces the token setting of the one before.
ndfs::Error ConfigureSecurity(Engine& engine, const ndfs::config::Configuration& config);

// The checks ConfigureSecurity makes, with nothing applied: the token file read, the TLS
// settings paired, the certificate, key and client CA loaded. Returns the error
// ConfigureSecurity would return. Safe from any thread.
ndfs::Error CheckSecurity(const ndfs::config::Configuration& config);

// An engine for another endpoint of the agent that must admit only the command API's
// callers (the metrics endpoint), as ConfigureSecurity left them: with a token, a request
// without it is answered 401 like the API's before `handler` sees it; with a token or
// client certificates, the engine serves the API's TLS (client CA included) when the API
// serves TLS. Without a token or client certificates the engine is a plain one. Fails
// when the TLS files cannot be used. Call after ConfigureSecurity.
ndfs::Result<std::unique_ptr<Engine>> NewGuardedEngine(RequestHandler handler,
                                                       EngineOptions options = {});

// Serves the engine on `addr` ("host:port", or ":port" for every local address, IPv4
// and IPv6); blocks until the server stops and returns the error that stopped it (for
// example an address already in use). Logs one warning when the address is not a
// loopback address and callers are not authenticated. `onListening`, when given, runs
// once the address is bound and connections are taken.
ndfs::Error Serve(Engine& engine, const std::string& addr,
                  const std::function<void()>& onListening = nullptr);

}  // namespace ndfs::routes
