#include "utils/metriccollector/metric_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "utils/metriccollector/redis_peers.h"
#include "utils/metriccollector/gunzip.h"
#include "utils/net/private_namespace.h"

namespace ndfs::metriccollector {
namespace {

using namespace std::chrono_literals;
using ndfs::testing::RedisServerProcess;
using ndfs::testing::SilentListener;

constexpr const char* kPassword = "metrics-secret";

double sampleOf(const MetricsCollector& collector, const std::string& label) {
  for (const auto& s : collector.Collect()) {
    if (s.labelValue == label) return s.value;
  }
  return -1;
}

// Serves a registry on a free loopback port for the life of the fixture.
class ServedRegistry {
 public:
  explicit ServedRegistry(std::shared_ptr<Registry> registry) : server_(std::move(registry)) {
    thread_ = std::thread([this] { err_ = server_.ListenAndServe("127.0.0.1", 0); });
    for (int i = 0; i < 500 && !server_.IsRunning(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~ServedRegistry() {
    server_.Stop();
    thread_.join();
  }
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server_.BoundPort());
    client.set_decompress(false);
    return client.Get(path.c_str(), headers);
  }

 private:
  MetricsServer server_;
  ndfs::Error err_;
  std::thread thread_;
};

std::string promtoolCheck(const std::string& text) {
  char path[] = "/tmp/metrics_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << text;
  std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  std::filesystem::remove(path);
  return status == 0 ? "" : "promtool failed: " + out;
}

using testing::gunzip;

class MetricsWithRealRedis : public ::testing::Test {
 protected:
  RedisServerProcess redis_{kPassword};
};

TEST_F(MetricsWithRealRedis, GaugeEqualsInfoMemoryAndFailingHostsReadZero) {
  int downPort = ndfs::testing::FreeLoopbackPort();
  auto collector = std::make_shared<MetricsCollector>(std::vector<RedisNode>{
      {"127.0.0.1", redis_.port(), kPassword, 0},
      {"127.0.0.1", downPort, kPassword, 0},
      {"localhost", redis_.port(), "not-the-password", 0},
  });
  auto registry = std::make_shared<Registry>();
  ASSERT_FALSE(registry->Register(collector));
  ServedRegistry served(registry);

  // Before the first pass the endpoint answers with an empty exposition.
  auto before = served.Get("/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, "");

  collector->FetchMetrics();
  std::string want = redis_.InfoMemoryField(kPassword, "total_system_memory");
  ASSERT_FALSE(want.empty());
  auto res = served.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string live = "127.0.0.1:" + std::to_string(redis_.port());
  std::string down = "127.0.0.1:" + std::to_string(downPort);
  std::string wrong = "localhost:" + std::to_string(redis_.port());
  // Samples come ordered by label value.
  std::map<std::string, std::string> wantSamples = {
      {live, FormatFloat(std::stod(want))}, {down, "0"}, {wrong, "0"}};
  std::string wantBody =
      "# HELP redis_system_memory_size Redis system memory size\n"
      "# TYPE redis_system_memory_size gauge\n";
  for (const auto& [label, value] : wantSamples) {
    wantBody += "redis_system_memory_size{node=\"" + label + "\"} " + value + "\n";
  }
  EXPECT_EQ(res->body, wantBody);
  EXPECT_EQ(sampleOf(*collector, live), std::stod(want));
  EXPECT_EQ(promtoolCheck(res->body), "");
}

TEST_F(MetricsWithRealRedis, NodesWithTheSameAddressShareOneSample) {
  MetricsCollector collector(
      {{"127.0.0.1", redis_.port(), kPassword, 0}, {"127.0.0.1", redis_.port(), kPassword, 1}});
  collector.FetchMetrics();
  ASSERT_EQ(collector.Collect().size(), 1u);
  EXPECT_GT(collector.Collect()[0].value, 0);
}

// A host that accepts and never answers, and one whose handshake hangs: the pass waits
// for their limits, while the live host's sample is set in the same pass.
TEST_F(MetricsWithRealRedis, PassWithDeadHostsEndsAfterTheirLimitsAndUpdatesTheLiveHost) {
  SilentListener silent(false), blackHole(true);
  QueryLimits limits{600ms, 400ms};
  MetricsCollector collector({{"127.0.0.1", silent.port(), "", 0},
                              {"127.0.0.1", redis_.port(), kPassword, 0},
                              {"127.0.0.1", blackHole.port(), "", 0}},
                             limits);
  auto begin = std::chrono::steady_clock::now();
  collector.FetchMetrics();
  auto took = std::chrono::steady_clock::now() - begin;
  // The slowest host's limit bounds the pass from below: it did wait for it.
  EXPECT_GE(took, limits.connect);
  EXPECT_GT(sampleOf(collector, "127.0.0.1:" + std::to_string(redis_.port())), 0);
  EXPECT_EQ(sampleOf(collector, "127.0.0.1:" + std::to_string(silent.port())), 0);
  EXPECT_EQ(sampleOf(collector, "127.0.0.1:" + std::to_string(blackHole.port())), 0);
}

TEST_F(MetricsWithRealRedis, BackgroundScraperRefreshesUntilStopped) {
  auto collector = std::make_shared<MetricsCollector>(
      std::vector<RedisNode>{{"127.0.0.1", redis_.port(), kPassword, 0}});
  {
    BackgroundScraper scraper(collector, 50ms);
    for (int i = 0; i < 1000 && scraper.Passes() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(scraper.Passes(), 3u);
  }
  EXPECT_GT(sampleOf(*collector, "127.0.0.1:" + std::to_string(redis_.port())), 0);
}

// The metrics task runs for the rest of its process, so each case runs in a child.
std::string startInChild(const ExporterSettings& settings, std::vector<RedisNode> nodes,
                         const std::function<std::string(const std::string& logPath)>& observe) {
  char path[] = "/tmp/metrics_log_XXXXXX";
  close(mkstemp(path));
  std::string logPath = path;
  auto result = ndfs::testing::RunInPrivateNamespaces(0, [&] {
    int fd = open(logPath.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    SetExporterSettingsForTesting(settings);
    StartMetricCollector(std::move(nodes));
    return observe(logPath);
  });
  std::filesystem::remove(logPath);
  return result.ok ? result.output : "child failed: " + result.output;
}

bool waitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(MetricsWithRealRedis, StartedExporterServesEmptyThenTheSample) {
  int port = ndfs::testing::FreeLoopbackPort();
  std::string label =
      "redis_system_memory_size{node=\"127.0.0.1:" + std::to_string(redis_.port()) + "\"}";
  auto out = startInChild(
      {"127.0.0.1", port, 1500ms, {}}, {{"127.0.0.1", redis_.port(), kPassword, 0}},
      [&](const std::string& logPath) {
        std::string seen;
        if (waitForText(logPath, "metric collector started on " + std::to_string(port))) {
          seen += "logged;";
        }
        httplib::Client client("127.0.0.1", port);
        for (int i = 0; i < 200; ++i) {
          if (auto first = client.Get("/metrics")) {
            if (first->status == 200 && first->body.empty()) seen += "empty first;";
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
        for (int i = 0; i < 500; ++i) {
          auto res = client.Get("/metrics");
          if (res && res->body.find(label) != std::string::npos) return seen + "sample";
          std::this_thread::sleep_for(20ms);
        }
        return seen + "no sample";
      });
  EXPECT_EQ(out, "logged;empty first;sample");
}

TEST_F(MetricsWithRealRedis, PortInUseIsLoggedAndRefreshingGoesOn) {
  int port = 0;
  int holder = ndfs::testing::listenLoopback(4, &port);
  auto out = startInChild(
      {"127.0.0.1", port, 50ms, {}}, {{"127.0.0.1", redis_.port(), kPassword, 0}},
      [&](const std::string& logPath) {
        std::string seen;
        if (waitForText(logPath, "metric collector started on " + std::to_string(port))) {
          seen += "started;";
        }
        if (waitForText(logPath, "metric collector start failed: listen tcp 127.0.0.1:" +
                                     std::to_string(port) + ": Address already in use")) {
          seen += "failed;";
        }
        if (waitForText(logPath, "start get redis node system memory size 127.0.0.1:")) {
          seen += "refreshing";
        }
        return seen;
      });
  close(holder);
  EXPECT_EQ(out, "started;failed;refreshing");
}

TEST(MetricsServer, ServesOnlyTheMetricsPath) {
  auto registry = std::make_shared<Registry>();
  ASSERT_FALSE(registry->Register(std::make_shared<MetricsCollector>(std::vector<RedisNode>{})));
  ServedRegistry served(registry);
  for (const char* path : {"/", "/metrics/", "/metricsx", "/debug"}) {
    auto res = served.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
  auto res = served.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

class FixedSamples : public Collector {
 public:
  Desc Describe() const override {
    return {"redis_system_memory_size", "Redis system memory size", "node"};
  }
  std::vector<Sample> Collect() const override {
    std::vector<Sample> out;
    for (int i = 0; i < 200; ++i)
      out.push_back({"10.0.0." + std::to_string(i) + ":6379", 8254459904.0});
    return out;
  }
};

TEST(MetricsServer, CompressesOnlyWhenTheScraperAcceptsGzip) {
  auto registry = std::make_shared<Registry>();
  ASSERT_FALSE(registry->Register(std::make_shared<FixedSamples>()));
  ServedRegistry served(registry);
  std::string plain = registry->Gather();
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {{"gzip", true}, {"gzip;q=0", false}, {"identity", false}, {"br, gzip;q=0.9", true}};
  for (const auto& c : cases) {
    auto res = served.Get("/metrics", {{"Accept-Encoding", c.acceptEncoding}});
    ASSERT_TRUE(res) << c.acceptEncoding;
    EXPECT_EQ(res->status, 200);
    if (c.gzip) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip") << c.acceptEncoding;
      EXPECT_EQ(gunzip(res->body), plain) << c.acceptEncoding;
    } else {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "") << c.acceptEncoding;
      EXPECT_EQ(res->body, plain) << c.acceptEncoding;
    }
  }
}

TEST(MetricsServer, ReportsAPortInUse) {
  int port = 0;
  int holder = ndfs::testing::listenLoopback(4, &port);
  MetricsServer server(std::make_shared<Registry>());
  auto err = server.ListenAndServe("127.0.0.1", port);
  close(holder);
  EXPECT_EQ(err.Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST(Registry, RejectsDuplicateAndInvalidFamilies) {
  Registry registry;
  auto collector = std::make_shared<MetricsCollector>(std::vector<RedisNode>{});
  EXPECT_FALSE(registry.Register(collector));
  EXPECT_TRUE(registry.Register(collector));

  class Named : public Collector {
   public:
    Named(std::string name, std::string label) : name_(std::move(name)), label_(std::move(label)) {}
    Desc Describe() const override { return {name_, "h", label_}; }
    std::vector<Sample> Collect() const override { return {}; }

   private:
    std::string name_, label_;
  };
  EXPECT_TRUE(Registry().Register(std::make_shared<Named>("9lives", "node")));
  EXPECT_TRUE(Registry().Register(std::make_shared<Named>("a-b", "node")));
  EXPECT_TRUE(Registry().Register(std::make_shared<Named>("ok", "__reserved")));
  EXPECT_TRUE(Registry().Register(std::make_shared<Named>("ok", "a:b")));
  EXPECT_FALSE(Registry().Register(std::make_shared<Named>("ns:ok_1", "node_2")));
}

TEST(NextPassDue, KeepsAFixedRateAndCatchesUpOnce) {
  using TP = std::chrono::steady_clock::time_point;
  TP start{};
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  struct Case {
    int lastDue, now, want;
  } cases[] = {
      {100, 130, 200},  // the pass fit in its period
      {100, 200, 200},  // ended exactly when the next was due: run it now
      {100, 250, 200},  // overran one due time: that one runs at once
      {100, 470, 400},  // overran three: one catch-up (the latest), two dropped
      {400, 420, 500},  // back on the grid after the catch-up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextPassDue(start, at(c.lastDue), at(c.now), 100ms), at(c.want))
        << c.lastDue << "/" << c.now;
  }
}

}  // namespace
}  // namespace ndfs::metriccollector
