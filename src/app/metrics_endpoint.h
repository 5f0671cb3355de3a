// The agent's metrics endpoint: "/metrics" on the agent's own HTTP engine, answering any
// method on one event loop, without a bound on connections.
#pragma once

#include <string>

namespace ndfs::app {

// Starts the endpoint on a thread of its own and returns at once: on `listen` when it is
// set (metrics.listen), else on ":9102" when the Redis exporter runs (JuiceFS nodes),
// else not at all. Logs "metric collector started on <port or address>" before binding
// and "metric collector start failed: <error>" when serving fails.
void StartMetricsEndpoint(const std::string& listen);

}  // namespace ndfs::app
