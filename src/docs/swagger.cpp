#include "docs/swagger.h"

#include <string_view>

#include "docs/doc_template.h"
#include "docs/swagger_info.h"
#include "docs/ui_files.h"

namespace ndfs::docs {
namespace {

constexpr std::string_view kInstanceName = "swagger";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kScript = "application/javascript";

// A name the handler looks for in the request URI, and how it answers it.
struct Route {
  std::string_view pattern;  // the text searched for in the URI
  std::string_view file;     // the built-in file; empty for the rendered document
  std::string_view contentType;
};

// The redirect page is looked for with its slash, so that only a path element of that
// exact name serves it.
constexpr Route kRoutes[] = {
    {"doc.json", "", kJson},
    {"index.html", "index.html", kHtml},
    {"favicon-16x16.png", "favicon-16x16.png", kPng},
    {"favicon-32x32.png", "favicon-32x32.png", kPng},
    {"swagger-ui.css", "swagger-ui.css", kCss},
    {"swagger-ui.css.map", "swagger-ui.css.map", kCss},
    {"swagger-ui.js", "swagger-ui.js", kScript},
    {"swagger-ui.js.map", "swagger-ui.js.map", kScript},
    {"swagger-ui-bundle.js", "swagger-ui-bundle.js", kScript},
    {"swagger-ui-bundle.js.map", "swagger-ui-bundle.js.map", kScript},
    {"swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js", kScript},
    {"swagger-ui-standalone-preset.js.map", "swagger-ui-standalone-preset.js.map", kScript},
    {"/oauth2-redirect.html", "oauth2-redirect.html", kHtml},
};

// The name that occurs first in the URI wins, so that a query after the file name cannot
// change the answer; at the same place the longest wins, so that "swagger-ui.css.map" is
// not taken for "swagger-ui.css".
const Route* findRoute(std::string_view uri) {
  const Route* best = nullptr;
  std::size_t bestAt = std::string_view::npos;
  for (const auto& route : kRoutes) {
    const auto at = uri.find(route.pattern);
    if (at == std::string_view::npos) continue;
    if (best == nullptr || at < bestAt ||
        (at == bestAt && route.pattern.size() > best->pattern.size())) {
      best = &route;
      bestAt = at;
    }
  }
  return best;
}

StaticAnswer notFound() {
  StaticAnswer answer;
  answer.status = 404;
  answer.contentType = "text/plain; charset=utf-8";
  answer.body = "Not Found";
  return answer;
}

}  // namespace

void RegisterSwaggerInfo(DocRegistry& registry) { registry.Register(NewSwaggerInfo()); }

StaticAnswer ServeSwagger(const std::string& requestUri, const DocRegistry& registry) {
  const Route* route = findRoute(requestUri);
  if (route == nullptr) return notFound();

  StaticAnswer answer;
  if (route->file.empty()) {
    const auto info = registry.Find(std::string(kInstanceName));
    if (info == nullptr) {
      answer.status = 500;
      return answer;
    }
    answer.status = 200;
    answer.contentType = route->contentType;
    answer.body = info->ReadDoc();
    return answer;
  }
  const auto content = FindUiFile(route->file);
  if (!content) return notFound();
  answer.status = 200;
  answer.contentType = route->contentType;
  answer.body = *content;
  return answer;
}

}  // namespace ndfs::docs
