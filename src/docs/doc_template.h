// The agent's own API document: a Swagger 2.0 template of the nine commands and the
// descriptor that fills it. Constant data; safe from any thread.
#pragma once

#include <string_view>

#include "docs/swagger_info.h"

namespace ndfs::docs {

// The document template, src/docs/api_doc.json.tmpl built into the binary, laid out as
// served (four blanks per level, no final line end). Every command declares its two
// required headers, callbackurl and taskuuid, so that Swagger UI can send it.
std::string_view DocTemplate();

// The agent's descriptor: version "1.0", no host (the document leaves it out), base path
// "/api/v1", no schemes, title "NIMBRA-DFS API", description "nimbra-dfs", instance name
// "swagger".
SwaggerInfo NewSwaggerInfo();

}  // namespace ndfs::docs
