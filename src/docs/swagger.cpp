#include "docs/swagger.h"

namespace ndfs::docs {

void RegisterSwaggerInfo() {}

StaticAnswer ServeSwagger(const std::string& /*requestUri*/) {
  StaticAnswer answer;
  answer.status = 404;
  answer.body = "Not Found";
  return answer;
}

}  // namespace ndfs::docs
