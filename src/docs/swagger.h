// The API document and the Swagger UI files served under /swagger/. The descriptor
// registry is filled once before start-up and read-only afterwards; answering is
// safe from any thread.
#pragma once

#include <string>

#include "docs/swagger_info.h"

namespace ndfs::docs {

struct StaticAnswer {
  int status = 404;
  std::string contentType;
  std::string body;
};

// Registers the `SwaggerInfo` descriptor under the instance name "swagger" in `registry`.
void RegisterSwaggerInfo(DocRegistry& registry = Docs());

// Answers a GET under /swagger/ by the file name found in `requestUri` (path and query):
// doc.json, index.html, the icons, style sheet, scripts, source maps, the OAuth2
// redirect page; anything else is 404 "Not Found". The document is the descriptor found
// in `registry`; without one doc.json answers 500 with an empty body.
StaticAnswer ServeSwagger(const std::string& requestUri, const DocRegistry& registry = Docs());

}  // namespace ndfs::docs
