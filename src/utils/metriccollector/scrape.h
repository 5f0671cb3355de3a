// The page of the metrics endpoint: every family of the agent's registry (the Redis
// gauge, once its exporter runs) and the agent's own metrics, and how one scrape is
// answered. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "utils/metriccollector/registry.h"

namespace ndfs::metriccollector {

// The registry that the collectors started by the agent register with.
Registry& AgentRegistry();

// The whole exposition text, families ordered by name.
std::string ExpositionPage();

struct ScrapeReply {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  std::string body;
};

// Answers one request to the endpoint, whatever its method: the path "/metrics" (a query
// is ignored) gets the page, gzip-encoded when `acceptEncoding` accepts gzip; any other
// path gets 404 "404 page not found".
ScrapeReply AnswerScrape(std::string_view target, std::string_view acceptEncoding);

}  // namespace ndfs::metriccollector
