#include "utils/metriccollector/metric_collector.h"

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "utils/log/log.h"
#include "utils/threads/guarded.h"

namespace ndfs::metriccollector {
namespace {

std::mutex settingsMu;
ExporterSettings settings;  // guarded by settingsMu

ExporterSettings currentSettings() {
  std::lock_guard<std::mutex> lock(settingsMu);
  return settings;
}

Desc memoryFamily() { return {"redis_system_memory_size", "Redis system memory size", "node"}; }

std::string listenAddressText(const std::string& host, int port) {
  return (host == "0.0.0.0" ? std::string() : host) + ":" + std::to_string(port);
}

}  // namespace

MetricsCollector::MetricsCollector(std::vector<RedisNode> nodes, QueryLimits limits)
    : nodes_(std::move(nodes)), limits_(limits), redisSystemMemorySize_(memoryFamily()) {}

Desc MetricsCollector::Describe() const { return redisSystemMemorySize_.desc(); }

std::vector<Sample> MetricsCollector::Collect() const {
  std::lock_guard<std::mutex> lock(mu_);
  return redisSystemMemorySize_.Samples();
}

void MetricsCollector::FetchMetrics() {
  std::vector<std::thread> tasks;
  tasks.reserve(nodes_.size());
  for (const auto& node : nodes_) {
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

BackgroundScraper::~BackgroundScraper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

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

MetricsServer::MetricsServer(std::shared_ptr<const Registry> registry)
    : registry_(std::move(registry)), server_(std::make_unique<httplib::Server>()) {
  server_->Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body = registry_->Gather();
    bool gzip = AcceptsGzip(req.get_header_value("Accept-Encoding"));
    // The HTTP library would compress text bodies on its own whenever the header merely
    // mentions gzip (also with q=0) and knows nothing of our negotiation; the request
    // object is ours to edit (it is only const in the handler's signature).
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (gzip) {
      std::string compressed;
      if (!Gzip(body, compressed)) {
        res.set_header("Content-Encoding", "gzip");
        body = std::move(compressed);
      }
    }
    res.set_header("Vary", "Accept-Encoding");
    res.set_content(std::move(body), kTextContentType);
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
}

MetricsServer::~MetricsServer() { Stop(); }

ndfs::Error MetricsServer::ListenAndServe(const std::string& host, int port) {
  errno = 0;
  int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int code = errno;
    std::string reason = code != 0 ? ndfs::ErrnoText(code) : "cannot bind";
    return ndfs::NewError("listen tcp " + listenAddressText(host, port) + ": " + reason);
  }
  boundPort_.store(bound);
  server_->listen_after_bind();
  return {};
}

bool MetricsServer::IsRunning() const { return server_->is_running(); }

void MetricsServer::Stop() {
  if (server_) server_->stop();
}

void SetExporterSettingsForTesting(const ExporterSettings& value) {
  std::lock_guard<std::mutex> lock(settingsMu);
  settings = value;
}

void StartMetricCollector(std::vector<RedisNode> nodes) {
  ExporterSettings config = currentSettings();
  std::thread([nodes = std::move(nodes), config]() mutable {
    auto collector = std::make_shared<MetricsCollector>(std::move(nodes), config.limits);
    auto registry = std::make_shared<Registry>();
    if (auto err = registry->Register(collector)) {
      // Fixed, valid names cannot collide in a fresh registry: this is an internal
      // impossibility, which ends the process.
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::exit(2);
    }
    StartBackgroundScraper(collector, config.period);
    MetricsServer server(registry);
    ndfs::log::Infof("metric collector started on {}", config.port);
    if (auto err = server.ListenAndServe(config.host, config.port)) {
      ndfs::log::Errorf("metric collector start failed: {}", err);
    }
  }).detach();
}

}  // namespace ndfs::metriccollector
