// The Redis memory metrics exporter: a gauge "redis_system_memory_size" with one
// sample per Redis host, refreshed by a background task and served to Prometheus with
// the agent's own metrics on ":9102" path "/metrics". The collector owns its node list
// (fixed after creation); its gauge is safe for concurrent use and Collect is
// serialised by `mu_`.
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

// The default address of the metrics endpoint once the exporter runs: every local
// address, port 9102.
inline constexpr const char* kDefaultMetricsAddr = ":9102";

// How often the exporter refreshes and its query limits. The agent always uses the
// defaults; tests shorten them.
struct ExporterSettings {
  std::chrono::milliseconds period{15000};
  QueryLimits limits;
};

// Registers the Redis gauge with the agent's registry (AgentRegistry) and starts its
// refresh loop with `settings`; returns at once. The start-up then serves the endpoint on
// kDefaultMetricsAddr (or metrics.listen), see ExporterStarted.
void StartMetricCollector(std::vector<RedisNode> nodes, const ExporterSettings& settings = {});

// Whether StartMetricCollector has run in this process.
bool ExporterStarted();

}  // namespace ndfs::metriccollector
