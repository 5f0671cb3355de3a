// Refresh passes of the Redis memory collector over 1, 10 and 100 hosts, a third of them
// unreachable (their handshake hangs until the connect limit): a pass should take about
// as long as its slowest host, not the sum of all hosts. Then 500 passes over 100 hosts
// with short limits, watching the resident memory.
//
// Live hosts are real redis-servers on loopback (several host entries share a server);
// unreachable hosts are loopback listeners whose accept queue is full.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "utils/log/log.h"
#include "utils/metriccollector/metric_collector.h"
#include "utils/metriccollector/redis_peers.h"

namespace mc = ndfs::metriccollector;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "bench-secret";

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Peers {
  std::vector<std::unique_ptr<ndfs::testing::RedisServerProcess>> live;
  std::vector<std::unique_ptr<ndfs::testing::SilentListener>> dead;
};

std::vector<mc::RedisNode> nodesFor(int total, Peers& peers) {
  std::vector<mc::RedisNode> nodes;
  int unreachable = total / 3;
  for (int i = 0; i < total; ++i) {
    if (i < unreachable) {
      peers.dead.push_back(std::make_unique<ndfs::testing::SilentListener>(true));
      nodes.push_back({"127.0.0.1", peers.dead.back()->port(), "", 0});
    } else {
      const auto& server = peers.live[static_cast<size_t>(i) % peers.live.size()];
      nodes.push_back({"127.0.0.1", server->port(), kPassword, 0});
    }
  }
  return nodes;
}

double timePass(mc::MetricsCollector& collector) {
  auto start = Clock::now();
  collector.FetchMetrics();
  return seconds(Clock::now() - start);
}

}  // namespace

int main() {
  // One info line per host and pass would flood the terminal; failures still show.
  ndfs::log::SetLevel(ndfs::log::Level::Error);
  Peers peers;
  for (int i = 0; i < 4; ++i) {
    peers.live.push_back(std::make_unique<ndfs::testing::RedisServerProcess>(kPassword));
  }

  const mc::QueryLimits limits{1000ms, 500ms};
  std::printf("limits: connect %lld ms, read/write %lld ms\n",
              static_cast<long long>(limits.connect.count()),
              static_cast<long long>(limits.io.count()));

  // What one host costs alone: the slowest single host bounds a pass from below.
  double oneLive, oneDead;
  {
    Peers p{};
    p.live.swap(peers.live);
    mc::MetricsCollector live({{"127.0.0.1", p.live[0]->port(), kPassword, 0}}, limits);
    oneLive = 1e9;
    for (int run = 0; run < 3; ++run) oneLive = std::min(oneLive, timePass(live));
    ndfs::testing::SilentListener silent(true);
    mc::MetricsCollector dead({{"127.0.0.1", silent.port(), "", 0}}, limits);
    oneDead = timePass(dead);
    peers.live.swap(p.live);
  }
  std::printf("single host: live %.4f s, unreachable %.3f s\n\n", oneLive, oneDead);
  std::printf("%6s %11s %10s %12s %14s %14s\n", "hosts", "unreachable", "pass (s)", "slowest (s)",
              "pass/slowest", "sum/pass");
  for (int total : {1, 10, 100}) {
    Peers local;
    local.live.swap(peers.live);
    auto nodes = nodesFor(total, local);
    int unreachable = total / 3;
    mc::MetricsCollector collector(nodes, limits);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) best = std::min(best, timePass(collector));
    double slowest = unreachable > 0 ? oneDead : oneLive;
    double sum = unreachable * oneDead + (total - unreachable) * oneLive;
    std::printf("%6d %11d %10.3f %12.3f %14.2f %14.1f\n", total, unreachable, best, slowest,
                best / slowest, sum / best);
    peers.live.swap(local.live);
  }

  // Resident memory over 500 passes (short limits so the run takes seconds).
  {
    Peers local;
    local.live.swap(peers.live);
    auto nodes = nodesFor(100, local);
    mc::MetricsCollector collector(nodes, {20ms, 20ms});
    for (int i = 0; i < 10; ++i) collector.FetchMetrics();  // warm-up: allocator pools settle
    long first = residentKiB();
    std::printf("\nresident memory over 500 passes of 100 hosts (33 unreachable, limits 20 ms):\n");
    std::printf("%6s %10s\n", "pass", "RSS (KiB)");
    std::printf("%6d %10ld\n", 0, first);
    auto start = Clock::now();
    long last = first;
    for (int pass = 1; pass <= 500; ++pass) {
      collector.FetchMetrics();
      if (pass % 100 == 0) {
        last = residentKiB();
        std::printf("%6d %10ld\n", pass, last);
      }
    }
    std::printf("growth after warm-up: %ld KiB over 500 passes (%.1f s)\n", last - first,
                seconds(Clock::now() - start));
    peers.live.swap(local.live);
  }
  return 0;
}
