/*
 * Builds the endpoint's page from the agent registry plus AgentFamilies, and answers a request by
 * its path, compressing when the client accepts gzip.
 */
#include "utils/metriccollector/scrape.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "utils/metriccollector/agent_metrics.h"

namespace ndfs::metriccollector {

Registry& AgentRegistry() {
  // Never destroyed: the endpoint may still gather while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

std::string ExpositionPage() {
  std::vector<Family> families = AgentRegistry().Families();
  for (auto& family : AgentFamilies()) families.push_back(std::move(family));
  // The stable sort keeps a registry family ahead of an agent family of the same name.
  std::stable_sort(families.begin(), families.end(),
                   [](const Family& a, const Family& b) { return a.name < b.name; });
  std::string page;
  for (const auto& family : families) page += EncodeFamily(family);
  return page;
}

ScrapeReply AnswerScrape(std::string_view target, std::string_view acceptEncoding) {
  ScrapeReply reply;
  // Only the text before '?' is compared, so "/metrics?x=1" is served while "/metrics/" gets 404.
  if (target.substr(0, target.find('?')) != "/metrics") {
    reply.status = 404;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = "404 page not found\n";
    return reply;
  }
  reply.contentType = kTextContentType;
  reply.body = ExpositionPage();
  if (AcceptsGzip(acceptEncoding)) {
    std::string compressed;
    // The compressed text and the gzip encoding are used only when Gzip's result tests false;
    // otherwise the plain page goes out.
    if (!Gzip(reply.body, compressed)) {
      reply.body = std::move(compressed);
      reply.contentEncoding = "gzip";
    }
  }
  return reply;
}

}  // namespace ndfs::metriccollector
