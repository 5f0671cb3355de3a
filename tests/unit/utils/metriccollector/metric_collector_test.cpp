/*
 * Tests the Redis memory exporter against a real password-protected redis-server from
 * redis_peers.h. A MetricsCollector is built from a list of nodes, FetchMetrics runs one pass that
 * sets one gauge sample per host:port text, Collect returns those samples, and a Registry renders
 * them as Prometheus text that promtool must accept. Further cases bound a pass with dead hosts by
 * QueryLimits, run the BackgroundScraper thread, and start the process-wide exporter in a forked
 * child whose stderr is watched as a log. They also check Registry's name rules and the fixed-rate
 * scheduling of NextPassDue.
 */
#include "utils/metriccollector/metric_collector.h"
#include "utils/metriccollector/scrape.h"

#include <fcntl.h>
#include <gtest/gtest.h>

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

// Scans one Collect() result for the sample labelled `label`; -1 means no such sample, which the
// tests tell apart from the 0 that a failing host reads.
double sampleOf(const MetricsCollector& collector, const std::string& label) {
  for (const auto& s : collector.Collect()) {
    if (s.labelValue == label) return s.value;
  }
  return -1;
}

// Writes the text to a mkstemp file, feeds it to promtool on stdin with stderr merged into the
// pipe, and returns "" only when promtool exits 0, so a failing EXPECT_EQ prints promtool's own
// complaint; promtool must be on PATH.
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

// Each test gets its own redis-server requiring kPassword on a free loopback port; the fixture's
// destructor stops it.
class MetricsWithRealRedis : public ::testing::Test {
 protected:
  RedisServerProcess redis_{kPassword};
};

TEST_F(MetricsWithRealRedis, GaugeEqualsInfoMemoryAndFailingHostsReadZero) {
  int downPort = ndfs::testing::FreeLoopbackPort();
  // The live server, a port that was free moments ago so connecting fails, and the live server
  // reached as "localhost" with a wrong password; the last two must read 0 and still get labels of
  // their own, since the label keeps the host text as given.
  auto collector = std::make_shared<MetricsCollector>(std::vector<RedisNode>{
      {"127.0.0.1", redis_.port(), kPassword, 0},
      {"127.0.0.1", downPort, kPassword, 0},
      {"localhost", redis_.port(), "not-the-password", 0},
  });
  auto registry = std::make_shared<Registry>();
  // Register returns a falsy value on success; the Registry test below shows a second registration
  // of the same collector returning true.
  ASSERT_FALSE(registry->Register(collector));

  // Before the first pass the family has no samples and writes nothing.
  EXPECT_EQ(registry->Gather(), "");

  collector->FetchMetrics();
  // The expected value comes from redis-cli, independent of the exporter's own query.
  std::string want = redis_.InfoMemoryField(kPassword, "total_system_memory");
  ASSERT_FALSE(want.empty());
  const std::string gathered = registry->Gather();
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
  EXPECT_EQ(gathered, wantBody);
  EXPECT_EQ(sampleOf(*collector, live), std::stod(want));
  EXPECT_EQ(promtoolCheck(gathered), "");
}

TEST_F(MetricsWithRealRedis, NodesWithTheSameAddressShareOneSample) {
  // The two nodes differ only in db, and the label is host and port, so they collapse into a
  // single sample with a positive value.
  MetricsCollector collector(
      {{"127.0.0.1", redis_.port(), kPassword, 0}, {"127.0.0.1", redis_.port(), kPassword, 1}});
  collector.FetchMetrics();
  ASSERT_EQ(collector.Collect().size(), 1u);
  EXPECT_GT(collector.Collect()[0].value, 0);
}

// A host that accepts and never answers, and one whose handshake hangs: the pass waits
// for their limits, while the live host's sample is set in the same pass.
TEST_F(MetricsWithRealRedis, PassWithDeadHostsEndsAfterTheirLimitsAndUpdatesTheLiveHost) {
  // silent(false) accepts the handshake and never replies, so it runs into the read limit;
  // blackHole(true) has its queue full so connect hangs until the connect limit, 600 ms here,
  // which is why the pass must take at least limits.connect.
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
    // Polls every 10 ms for at most 1000 rounds (about 10 s) until three passes at a 50 ms period
    // are counted; leaving the block destroys the scraper, and the sample it set must remain
    // readable afterwards.
    BackgroundScraper scraper(collector, 50ms);
    for (int i = 0; i < 1000 && scraper.Passes() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(scraper.Passes(), 3u);
  }
  EXPECT_GT(sampleOf(*collector, "127.0.0.1:" + std::to_string(redis_.port())), 0);
}

// The metrics task runs for the rest of its process, so each case runs in a child.
std::string startInChild(const ExporterSettings& settings, std::vector<RedisNode> nodes,
                         const std::function<std::string(const std::string& logPath)>& observe) {
  // The mkstemp file becomes the child's log; the fd is closed here and the child reopens the path
  // with O_TRUNC.
  char path[] = "/tmp/metrics_log_XXXXXX";
  close(mkstemp(path));
  std::string logPath = path;
  // Flags 0 still give the child its own mount namespace, since RunInPrivateNamespaces always adds
  // CLONE_NEWNS.
  auto result = ndfs::testing::RunInPrivateNamespaces(0, [&] {
    int fd = open(logPath.c_str(), O_WRONLY | O_TRUNC);
    // Sends the child's stderr to the log file so observe can wait for the exporter's log lines.
    dup2(fd, 2);
    StartMetricCollector(std::move(nodes), settings);
    return observe(logPath);
  });
  std::filesystem::remove(logPath);
  return result.ok ? result.output : "child failed: " + result.output;
}

bool waitForText(const std::string& path, const std::string& text) {
  // Rereads the whole file every 20 ms, at most 1000 times (about 20 s), and reports whether
  // `text` ever appeared.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(MetricsWithRealRedis, StartedExporterJoinsTheAgentsPageThenHasTheSample) {
  std::string label =
      "redis_system_memory_size{node=\"127.0.0.1:" + std::to_string(redis_.port()) + "\"}";
  // Each observed step appends a token, so the single string comparison at the end shows which
  // step was missing: started, a first page with build info but not yet the gauge, the fetch's
  // start log line, then the sample within 500 × 20 ms.
  auto out = startInChild(
      {1500ms, {}}, {{"127.0.0.1", redis_.port(), kPassword, 0}},
      [&](const std::string& logPath) {
        std::string seen;
        if (ExporterStarted()) seen += "started;";
        const std::string first = ExpositionPage();
        if (first.find("redis_system_memory_size") == std::string::npos &&
            first.find("ndfs_build_info") != std::string::npos) {
          seen += "no sample first;";
        }
        if (waitForText(logPath, "start get redis node system memory size 127.0.0.1:")) {
          seen += "refreshing;";
        }
        for (int i = 0; i < 500; ++i) {
          if (ExpositionPage().find(label) != std::string::npos) return seen + "sample";
          std::this_thread::sleep_for(20ms);
        }
        return seen + "no sample";
      });
  EXPECT_EQ(out, "started;no sample first;refreshing;sample");
}

TEST(Registry, RejectsDuplicateAndInvalidFamilies) {
  // Register returns true on rejection: the second Register of the same collector is a duplicate.
  // With Named, a name starting with a digit or holding '-' is rejected, as is a label starting
  // with "__" or holding ':'; a name with ':', '_' and digits and a label with '_' and a digit are
  // accepted.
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
    // NextPassDue(start, lastDue, now, period): with lastDue 100, now 470 and period 100, the due
    // times 200, 300 and 400 have all passed; only the latest, 400, is returned so one pass runs
    // now, and {400, 420, 500} shows the grid then resumes at 500.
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
