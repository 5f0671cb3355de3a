// The agent's metrics endpoint: "/metrics" on the agent's own HTTP engine, answering any
// method on one event loop, without a bound on connections. It reveals the node's Redis
// hosts, mount paths and revision, so when the command API authenticates its callers
// (security.tokenFile or security.clientCAFile) the endpoint admits only the same
// callers, over the API's TLS when it has one, unless metrics.public is "true".
#pragma once

#include "config/config.h"
#include "utils/errors/error.h"

namespace ndfs::app {

// Fails with "metrics.public \"<text>\": want true or false" when the setting is neither
// true nor false (YAML's spellings) nor empty.
ndfs::Error CheckMetricsSettings(const ndfs::config::Configuration& config);

// Starts the endpoint on a thread of its own and returns at once: on metrics.listen when
// it is set, else on ":9102" when the Redis exporter runs (JuiceFS nodes), else not at
// all. Call after routes::ConfigureSecurity. Logs "metric collector started on <port or
// address>" before binding and "metric collector start failed: <error>" when serving
// fails. Returns an error, and starts nothing, when CheckMetricsSettings fails or the
// API's TLS files cannot be used for the endpoint.
ndfs::Error StartMetricsEndpoint(const ndfs::config::Configuration& config);

}  // namespace ndfs::app
