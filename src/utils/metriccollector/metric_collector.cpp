/*
 * Gathers the system memory size of each Redis node as a gauge keyed "host:port". FetchMetrics
 * queries all nodes at once, one thread each, and Collect copies the current samples under mu_.
 * BackgroundScraper calls FetchMetrics on a fixed grid of intervals counted from its start until
 * it is destroyed. StartMetricCollector registers a collector with the agent registry, starts a
 * scraper that is never freed and then sets the started flag.
 */
#include "utils/metriccollector/metric_collector.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "utils/log/log.h"
#include "utils/metriccollector/scrape.h"
#include "utils/threads/guarded.h"

namespace ndfs::metriccollector {
namespace {

Desc memoryFamily() { return {"redis_system_memory_size", "Redis system memory size", "node"}; }

std::atomic<bool> exporterStarted{false};

}  // namespace

MetricsCollector::MetricsCollector(std::vector<RedisNode> nodes, QueryLimits limits)
    : nodes_(std::move(nodes)), limits_(limits), redisSystemMemorySize_(memoryFamily()) {}

Desc MetricsCollector::Describe() const { return redisSystemMemorySize_.desc(); }

std::vector<Sample> MetricsCollector::Collect() const {
  std::lock_guard<std::mutex> lock(mu_);
  return redisSystemMemorySize_.Samples();
}

// Every thread is joined before FetchMetrics returns, so a pass ends only when each node has been
// fetched.
void MetricsCollector::FetchMetrics() {
  std::vector<std::thread> tasks;
  tasks.reserve(nodes_.size());
  for (const auto& node : nodes_) {
    // Capturing `node` by reference holds up because every task is joined before nodes_ could
    // change.
    auto fetch = [this, &node] {
      ndfs::threads::RunGuarded("a metrics fetch", [&] { fetchNodeMetrics(node); });
    };
    try {
      tasks.emplace_back(fetch);
    } catch (const std::system_error&) {
      fetch();  // no thread to spare: this node is fetched here, while the others run
    }
  }
  for (auto& task : tasks) task.join();
}

void MetricsCollector::fetchNodeMetrics(const RedisNode& node) {
  std::string address = node.Host + ":" + std::to_string(node.Port);
  int64_t value = getRedisNodeSystemMemorySize(address, node.Password, node.DB, limits_);
  redisSystemMemorySize_.Set(address, static_cast<double>(value));
}

std::shared_ptr<MetricsCollector> NewMetricsCollector(std::vector<RedisNode> nodes) {
  return std::make_shared<MetricsCollector>(std::move(nodes));
}

BackgroundScraper::BackgroundScraper(std::shared_ptr<MetricsCollector> collector,
                                     std::chrono::milliseconds interval)
    : collector_(std::move(collector)), interval_(interval), thread_([this] { run(); }) {}

// stop_ is set under mu_ so that the wait predicate in run sees it. The join also waits out a pass
// already in progress.
BackgroundScraper::~BackgroundScraper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Example with start 0 and a 10 s interval: lastDue 10 and now 12 give 20. After a pass that
// overran to now 35, 20 has passed, so the grid point 30 is returned. It is already due, so the
// next pass runs at once and the slot at 20 is dropped.
std::chrono::steady_clock::time_point NextPassDue(std::chrono::steady_clock::time_point start,
                                                  std::chrono::steady_clock::time_point lastDue,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds interval) {
  auto next = lastDue + interval;
  if (next > now) return next;
  return start + ((now - start) / interval) * interval;
}

void BackgroundScraper::run() {
  const auto start = std::chrono::steady_clock::now();
  auto due = start + interval_;
  std::unique_lock<std::mutex> lock(mu_);
  // The lock is held only while waiting; stop_ is checked between passes, never during one.
  while (!wake_.wait_until(lock, due, [this] { return stop_; })) {
    lock.unlock();
    ndfs::threads::RunGuarded("a metrics refresh", [this] { collector_->FetchMetrics(); });
    passes_.fetch_add(1);
    lock.lock();
    due = NextPassDue(start, due, std::chrono::steady_clock::now(), interval_);
  }
}

void StartBackgroundScraper(std::shared_ptr<MetricsCollector> collector,
                            std::chrono::milliseconds interval) {
  // The refresh loop runs for the rest of the process, so its owner is never released.
  new BackgroundScraper(std::move(collector), interval);
}

void StartMetricCollector(std::vector<RedisNode> nodes, const ExporterSettings& config) {
  auto collector = std::make_shared<MetricsCollector>(std::move(nodes), config.limits);
  // A failed registration prints the error and ends the process with status 2.
  if (auto err = AgentRegistry().Register(collector)) {
    // Fixed, valid names cannot collide: this is an internal impossibility, which ends
    // the process.
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(2);
  }
  StartBackgroundScraper(collector, config.period);
  // Set only after the scraper exists, so a true ExporterStarted means a refresh loop is running.
  exporterStarted = true;
}

bool ExporterStarted() { return exporterStarted; }

}  // namespace ndfs::metriccollector
