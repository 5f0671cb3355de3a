#include "docs/doc_template.h"

namespace ndfs::docs {

SwaggerInfo NewSwaggerInfo() {
  SwaggerInfo info;
  info.version = "1.0";
  // No host: Swagger UI then sends "Try it out" requests to the agent that served the
  // page, whatever address it listens on.
  info.host = "";
  info.basePath = "/api/v1";
  info.title = "NIMBRA-DFS API";
  info.description = "nimbra-dfs";
  info.instanceName = "swagger";
  info.swaggerTemplate = std::string(DocTemplate());
  info.leftDelim = "{{";
  info.rightDelim = "}}";
  return info;
}

}  // namespace ndfs::docs
