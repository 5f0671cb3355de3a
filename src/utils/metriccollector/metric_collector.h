// The Redis memory metrics exporter: a gauge "redis_system_memory_size" with one
// sample per Redis host, refreshed by a background task and served to Prometheus on
// ":9102" path "/metrics". The collector owns its node list (fixed after creation);
// its gauge is safe for concurrent use and Collect is serialised by `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/errors/error.h"
#include "utils/metriccollector/redis_memory.h"
#include "utils/metriccollector/registry.h"

namespace httplib {
class Server;
}

namespace ndfs::metriccollector {

// One Redis host to query.
struct RedisNode {
  std::string Host;      // the address as configured
  int Port = 0;          // the Redis server port to query
  std::string Password;  // empty: no authentication
  int DB = 0;            // 0: no selection
};

class MetricsCollector : public Collector {
 public:
  explicit MetricsCollector(std::vector<RedisNode> nodes, QueryLimits limits = {});

  Desc Describe() const override;
  // The family's current samples, one per "node" label value.
  std::vector<Sample> Collect() const override;

  // One refresh pass: one task per node, all in parallel; returns when the slowest
  // host has answered or failed.
  void FetchMetrics();
  // Queries one node and sets the sample labelled "<Host>:<Port>" (0 on failure).
  void fetchNodeMetrics(const RedisNode& node);

  const std::vector<RedisNode>& nodes() const { return nodes_; }

 private:
  mutable std::mutex mu_;  // keeps concurrent Collect calls apart
  const std::vector<RedisNode> nodes_;
  const QueryLimits limits_;
  GaugeVec redisSystemMemorySize_;
};

std::shared_ptr<MetricsCollector> NewMetricsCollector(std::vector<RedisNode> nodes);

// The fixed-rate schedule: passes fall due at start + k * interval. Given the due time
// of the pass that just ended at `now`, returns when the next pass is due: one period
// later, or, when the pass overran that, the latest due time already past (one
// catch-up pass at once; the due times in between are dropped).
std::chrono::steady_clock::time_point NextPassDue(std::chrono::steady_clock::time_point start,
                                                  std::chrono::steady_clock::time_point lastDue,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds interval);

// The refresh loop on a task of its own: the first pass one period after start, then
// on a fixed-rate schedule (passes fall due at whole multiples of the period; a pass
// that overruns is followed at once by one catch-up pass and the other due passes are
// skipped). The destructor stops the loop after the running pass and joins it.
class BackgroundScraper {
 public:
  BackgroundScraper(std::shared_ptr<MetricsCollector> collector,
                    std::chrono::milliseconds interval);
  ~BackgroundScraper();
  BackgroundScraper(const BackgroundScraper&) = delete;
  BackgroundScraper& operator=(const BackgroundScraper&) = delete;

  uint64_t Passes() const { return passes_.load(); }

 private:
  void run();

  std::shared_ptr<MetricsCollector> collector_;
  const std::chrono::milliseconds interval_;
  std::atomic<uint64_t> passes_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Starts the refresh loop for the rest of the process and returns at once.
void StartBackgroundScraper(std::shared_ptr<MetricsCollector> collector,
                            std::chrono::milliseconds interval);

// The HTTP endpoint over one registry: "/metrics" answers the exposition text
// (gzip-encoded when the request accepts it); every other path gets 404.
class MetricsServer {
 public:
  explicit MetricsServer(std::shared_ptr<const Registry> registry);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds host:port (port 0 picks a free one) and serves until Stop. Returns the bind
  // failure ("listen tcp <addr>: <reason>"); nothing after an orderly Stop.
  ndfs::Error ListenAndServe(const std::string& host, int port);
  // Whether the server is bound and accepting; then BoundPort() is its port.
  bool IsRunning() const;
  int BoundPort() const { return boundPort_.load(); }
  void Stop();

 private:
  std::shared_ptr<const Registry> registry_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> boundPort_{0};
};

// Where and how often the exporter works. The agent always uses the defaults; tests
// move the port and shorten the period and the query limits.
struct ExporterSettings {
  std::string host = "0.0.0.0";
  int port = 9102;
  std::chrono::milliseconds period{15000};
  QueryLimits limits;
};
void SetExporterSettingsForTesting(const ExporterSettings& settings);

// Starts the metrics task (collector, private registry, refresh loop, endpoint) and
// returns at once. Logs "metric collector started on 9102" before binding and
// "metric collector start failed: <error>" when serving fails; refreshing goes on.
void StartMetricCollector(std::vector<RedisNode> nodes);

}  // namespace ndfs::metriccollector
