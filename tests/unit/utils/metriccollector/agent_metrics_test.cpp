// The agent's own metrics and the page of the metrics endpoint, checked as a scraper
// would read them: exact series lines, promtool's verdict and gzip negotiation.
#include "utils/metriccollector/agent_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/metriccollector/gunzip.h"
#include "utils/metriccollector/process_metrics.h"
#include "utils/metriccollector/scrape.h"
#include "utils/version/version.h"

namespace ndfs::metriccollector {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;

bool hasLine(const std::string& page, const std::string& line) {
  return ("\n" + page).find("\n" + line + "\n") != std::string::npos;
}

// The value of the series line that starts with `series` (name and labels), or -1.
double valueOf(const std::string& page, const std::string& series) {
  const auto at = ("\n" + page).find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + series.size() + 1));
}

std::string promtoolCheck(const std::string& text) {
  char path[] = "/tmp/agent_metrics_XXXXXX";
  ::close(::mkstemp(path));
  std::ofstream(path) << text;
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  fs::remove(path);
  return status == 0 ? "" : "promtool failed: " + out;
}

// Each test counts into a set of its own, which the page is made of.
class AgentMetricsTest : public ::testing::Test {
 protected:
  std::string Page() const {
    std::string page;
    for (const Family& family : metrics_.Families()) page += EncodeFamily(family);
    return page;
  }
  AgentMetrics metrics_;
};

TEST_F(AgentMetricsTest, CountsCommandsDeliveriesMountsAndTheHeartbeat) {
  std::string page = Page();
  EXPECT_TRUE(hasLine(page, "ndfs_heartbeat_last_success_timestamp_seconds 0")) << page;
  EXPECT_EQ(page.find("ndfs_commands_total"), std::string::npos) << page;

  metrics_.CountCommand("/mount", "success");
  metrics_.CountCommand("/mount", "success");
  metrics_.CountCommand("/mount", "failure");
  metrics_.CountCommand("/ping", "rejected");
  metrics_.CountCallbackDelivery("delivered");
  metrics_.CountCallbackDelivery("given_up");
  metrics_.SetMountHealthy("/data/a", true);
  metrics_.SetMountHealthy("/data/b", true);
  metrics_.SetMountHealthy("/data/b", false);  // the last check counts
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  metrics_.SetHeartbeatSuccess();

  page = Page();
  const std::string lines[] = {
           "# TYPE ndfs_commands_total counter",
           "ndfs_commands_total{command=\"/mount\",result=\"failure\"} 1",
           "ndfs_commands_total{command=\"/mount\",result=\"success\"} 2",
           "ndfs_commands_total{command=\"/ping\",result=\"rejected\"} 1",
           "# TYPE ndfs_callback_deliveries_total counter",
           "ndfs_callback_deliveries_total{result=\"delivered\"} 1",
           "ndfs_callback_deliveries_total{result=\"given_up\"} 1",
           "ndfs_callback_deliveries_total{result=\"dropped\"} 0",
           "ndfs_callback_deliveries_total{result=\"refused\"} 0",
           "ndfs_callback_deliveries_total{result=\"evicted\"} 0",
           "# TYPE ndfs_mount_healthy gauge",
           "ndfs_mount_healthy{path=\"/data/a\"} 1",
           "ndfs_mount_healthy{path=\"/data/b\"} 0",
           "ndfs_build_info{version=\"" + ndfs::Version() + "\",revision=\"" + ndfs::Revision() +
               "\"} 1",
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n" << page;
  }
  EXPECT_GE(valueOf(page, "ndfs_heartbeat_last_success_timestamp_seconds"), before - 1);
  EXPECT_EQ(promtoolCheck(page), "");
}

TEST_F(AgentMetricsTest, KeepsABoundedNumberOfSeries) {
  for (std::size_t i = 0; i < kMaxSeriesPerFamily + 50; ++i) {
    metrics_.SetMountHealthy("/m/" + std::to_string(i), true);
  }
  metrics_.SetMountHealthy("/m/0", false);  // a series already kept still changes
  const std::string page = Page();
  std::size_t series = 0;
  for (std::size_t at = page.find("\nndfs_mount_healthy{"); at != std::string::npos;
       at = page.find("\nndfs_mount_healthy{", at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, kMaxSeriesPerFamily);
  EXPECT_TRUE(hasLine(page, "ndfs_mount_healthy{path=\"/m/0\"} 0"));
}

// Shown at 0 before the first event, so that a rate over them has a start.
TEST_F(AgentMetricsTest, CountsHealedMountsAndFailedAcceptsFromZero) {
  std::string page = Page();
  EXPECT_TRUE(hasLine(page, "# TYPE ndfs_mount_heals_total counter")) << page;
  EXPECT_TRUE(hasLine(page, "ndfs_mount_heals_total 0")) << page;
  EXPECT_TRUE(hasLine(page, "# TYPE ndfs_http_accept_errors_total counter")) << page;
  EXPECT_TRUE(hasLine(page, "ndfs_http_accept_errors_total 0")) << page;

  metrics_.CountMountHeal();
  for (int i = 0; i < 3; ++i) metrics_.CountHttpAcceptError();
  page = Page();
  EXPECT_TRUE(hasLine(page, "ndfs_mount_heals_total 1")) << page;
  EXPECT_TRUE(hasLine(page, "ndfs_http_accept_errors_total 3")) << page;
  EXPECT_EQ(promtoolCheck(page), "");
}

TEST_F(AgentMetricsTest, ReportsTheProcessItself) {
  const std::string page = Page();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(valueOf(page, "process_cpu_seconds_total"), 0) << page;
  EXPECT_GT(valueOf(page, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(valueOf(page, "process_open_fds"), 3);
  EXPECT_GT(valueOf(page, "process_max_fds"), 0);
  const double started = valueOf(page, "process_start_time_seconds");
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600);
}

TEST(ProcessAgentMetrics, TheAgentsCountsReachTheServedPage) {
  CountCommand("/served-page", "success");
  CountCallbackDelivery("served-page");
  SetMountHealthy("/served/page", false);
  const std::string page = ExpositionPage();
  EXPECT_TRUE(hasLine(page, "ndfs_commands_total{command=\"/served-page\",result=\"success\"} 1"))
      << page;
  EXPECT_TRUE(hasLine(page, "ndfs_callback_deliveries_total{result=\"served-page\"} 1")) << page;
  EXPECT_TRUE(hasLine(page, "ndfs_mount_healthy{path=\"/served/page\"} 0")) << page;
  EXPECT_GE(valueOf(page, "process_resident_memory_bytes"), 0) << page;
}

TEST(ProcessFamilies, ReadsAStatLineWhoseCommandNameHoldsBlanksAndParentheses) {
  const fs::path dir = fs::temp_directory_path() / ("ndfs-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir / "self" / "fd");
  for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(dir / "self" / "fd" / fd);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // utime 3 s and stime 1 s in ticks, started 50 s after boot.
  std::ofstream(dir / "self" / "stat")
      << "42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 " << 3 * ticks << " " << ticks
      << " 0 0 20 0 1 0 " << 50 * ticks << " 1000 200 18446744073709551615\n";
  std::ofstream(dir / "self" / "statm") << "1000 256 100 1 0 300 0\n";
  std::ofstream(dir / "stat") << "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n";

  std::string page;
  for (const auto& family : ProcessFamilies((dir / "self").string(), dir.string())) {
    page += EncodeFamily(family);
  }
  fs::remove_all(dir);
  EXPECT_TRUE(hasLine(page, "process_cpu_seconds_total 4")) << page;
  EXPECT_TRUE(hasLine(page, "process_start_time_seconds 1.70000005e+09")) << page;
  EXPECT_EQ(valueOf(page, "process_resident_memory_bytes"), 256.0 * ::sysconf(_SC_PAGESIZE));
  EXPECT_TRUE(hasLine(page, "process_open_fds 4")) << page;
}

TEST(AnswerScrape, ServesThePageOnlyOnTheMetricsPath) {
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/metrics", 200}, {"/metrics?name[]=x", 200}, {"/", 404},
      {"/metrics/", 404}, {"/metricsx", 404},        {"/debug", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ScrapeReply reply = AnswerScrape(c.target, "");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(reply.body.find("# TYPE ndfs_build_info gauge\n"), std::string::npos);
    } else {
      EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, "404 page not found\n");
    }
  }
}

TEST(AnswerScrape, CompressesOnlyWhenTheScraperAcceptsGzip) {
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {{"gzip", true}, {"gzip;q=0", false}, {"identity", false}, {"br, gzip;q=0.9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    const ScrapeReply reply = AnswerScrape("/metrics", c.acceptEncoding);
    EXPECT_EQ(reply.contentEncoding, c.gzip ? "gzip" : "");
    const std::string text = c.gzip ? gunzip(reply.body) : reply.body;
    EXPECT_NE(text.find("\nndfs_build_info{"), std::string::npos);
  }
}

}  // namespace
}  // namespace ndfs::metriccollector
