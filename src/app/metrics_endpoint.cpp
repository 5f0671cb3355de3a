#include "app/metrics_endpoint.h"

#include <memory>

#include "routes/engine.h"
#include "utils/log/log.h"
#include "utils/metriccollector/metric_collector.h"
#include "utils/metriccollector/scrape.h"
#include "utils/threads/guarded.h"

namespace ndfs::app {
namespace {

void answer(ndfs::routes::Request request, ndfs::routes::Responder respond) {
  ndfs::metriccollector::ScrapeReply scraped =
      ndfs::metriccollector::AnswerScrape(request.target, request.Header("accept-encoding"));
  ndfs::routes::Reply reply;
  reply.status = scraped.status;
  reply.contentType = std::move(scraped.contentType);
  reply.body = std::move(scraped.body);
  if (!scraped.contentEncoding.empty()) {
    reply.headers.emplace_back("Content-Encoding", std::move(scraped.contentEncoding));
  }
  if (scraped.status == 200) reply.headers.emplace_back("Vary", "Accept-Encoding");
  respond(std::move(reply));
}

void serve(const std::string& addr) {
  // ":9102" is logged as "9102", as the exporter always has.
  ndfs::log::Infof("metric collector started on {}",
                   addr.starts_with(':') ? addr.substr(1) : addr);
  std::string host;
  int port = -1;
  ndfs::Error err = ndfs::routes::SplitListenAddress(addr, host, port);
  // One loop is plenty for a scrape every few seconds, and scrapes are not logged.
  ndfs::routes::EngineOptions options;
  options.loops = 1;
  options.accessLog = false;
  // Never destroyed: it serves for the rest of the process.
  auto* engine = new ndfs::routes::Engine(answer, options);
  if (!err) {
    const ndfs::Result<int> bound = engine->Bind(host, port);
    err = bound ? engine->ListenAfterBind() : bound.error();
  }
  if (err) ndfs::log::Errorf("metric collector start failed: {}", err.Text());
}

}  // namespace

void StartMetricsEndpoint(const std::string& listen) {
  std::string addr = listen;
  if (addr.empty() && ndfs::metriccollector::ExporterStarted()) {
    addr = ndfs::metriccollector::kDefaultMetricsAddr;
  }
  if (addr.empty()) return;
  ndfs::threads::StartDetached("the metrics endpoint", [addr] { serve(addr); });
}

}  // namespace ndfs::app
