/*
 * Serves the metric collector's scrape replies over an HTTP engine of its own.
 * StartMetricsEndpoint checks metrics.public with publicSetting and picks the listen address. It
 * then builds either a plain engine or a guarded one around answer, and hands it to a detached
 * thread that runs serve. serve binds and listens, and only logs a failure, because nothing waits
 * for its result. answer turns each request into one scrape and one reply.
 */
#include "app/metrics_endpoint.h"

#include <fmt/format.h>

#include <memory>

#include "routes/engine.h"
#include "routes/router.h"
#include "utils/log/log.h"
#include "utils/strings/escape.h"
#include "utils/metriccollector/metric_collector.h"
#include "utils/metriccollector/scrape.h"
#include "utils/threads/guarded.h"

namespace ndfs::app {
namespace {

// Every request, whatever its method or path, goes to AnswerScrape with its target and
// Accept-Encoding header. The scrape's status, content type and body are moved into the engine's
// reply.
void answer(ndfs::routes::Request request, ndfs::routes::Responder respond) {
  ndfs::metriccollector::ScrapeReply scraped =
      ndfs::metriccollector::AnswerScrape(request.target, request.Header("accept-encoding"));
  ndfs::routes::Reply reply;
  reply.status = scraped.status;
  reply.contentType = std::move(scraped.contentType);
  reply.body = std::move(scraped.body);
  // Content-Encoding is sent only when the scrape chose an encoding. Vary is added only on a 200,
  // so that caches keep compressed and plain bodies of the same target apart.
  if (!scraped.contentEncoding.empty()) {
    reply.headers.emplace_back("Content-Encoding", std::move(scraped.contentEncoding));
  }
  if (scraped.status == 200) reply.headers.emplace_back("Vary", "Accept-Encoding");
  respond(std::move(reply));
}

// metrics.public as written: YAML's spellings of true and false, empty for false.
ndfs::Result<bool> publicSetting(const std::string& text) {
  for (const char* yes : {"true", "True", "TRUE"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"", "false", "False", "FALSE"}) {
    if (text == no) return false;
  }
  return ndfs::NewError(
      fmt::format("metrics.public {}: want true or false", ndfs::strings::Quoted(text)));
}

void serve(ndfs::routes::Engine& engine, const std::string& addr) {
  // ":9102" is logged as "9102", as the exporter always has.
  ndfs::log::Infof("metric collector started on {}",
                   addr.starts_with(':') ? addr.substr(1) : addr);
  // The address is split, then bound, then listened on. The first step that fails sets err and
  // skips the steps after it; for example, a SplitListenAddress error means Bind is never called.
  std::string host;
  int port = -1;
  ndfs::Error err = ndfs::routes::SplitListenAddress(addr, host, port);
  if (!err) {
    const ndfs::Result<int> bound = engine.Bind(host, port);
    err = bound ? engine.ListenAfterBind() : bound.error();
  }
  if (err) ndfs::log::Errorf("metric collector start failed: {}", err.Text());
}

}  // namespace

ndfs::Error CheckMetricsSettings(const ndfs::config::Configuration& config) {
  return publicSetting(config.Metrics.Public).error();
}

ndfs::Error StartMetricsEndpoint(const ndfs::config::Configuration& config) {
  const ndfs::Result<bool> open = publicSetting(config.Metrics.Public);
  if (!open) return open.error();
  std::string addr = config.Metrics.Listen;
  // With metrics.listen empty, the endpoint runs only when the exporter has started, and then on
  // kDefaultMetricsAddr. With neither, this returns no error and starts nothing.
  if (addr.empty() && ndfs::metriccollector::ExporterStarted()) {
    addr = ndfs::metriccollector::kDefaultMetricsAddr;
  }
  if (addr.empty()) return {};
  // One loop is plenty for a scrape every few seconds, and scrapes are not logged.
  ndfs::routes::EngineOptions options;
  options.loops = 1;
  options.accessLog = false;
  std::unique_ptr<ndfs::routes::Engine> engine;
  if (*open) {
    engine = std::make_unique<ndfs::routes::Engine>(answer, options);
  } else {
    auto guarded = ndfs::routes::NewGuardedEngine(answer, options);
    if (!guarded) return ndfs::WrapError(guarded.error(), "metrics endpoint");
    engine = std::move(guarded.value());
  }
  // Never destroyed: it serves for the rest of the process.
  ndfs::routes::Engine* serving = engine.release();
  // The lambda copies addr because the local string ends when this function returns, while the
  // thread keeps running.
  ndfs::threads::StartDetached("the metrics endpoint", [serving, addr] { serve(*serving, addr); });
  return {};
}

}  // namespace ndfs::app
