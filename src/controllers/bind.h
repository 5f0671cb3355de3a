// Request binding: decodes a command's body (or its query for GET) into a request
// record and validates the required fields. Stateless; safe from any thread.
#pragma once

#include "objects/agent_request.h"
#include "objects/messages.h"
#include "utils/errors/error.h"

namespace ndfs::controllers {

// Decodes `request` into `record` and validates it. Decoders offered:
//   - GET: the query parameters, as a form;
//   - media type "application/json": the first JSON value of the body;
//   - any other or missing media type: a URL-encoded form made of the body (only for
//     "application/x-www-form-urlencoded") followed by the query parameters.
// JSON keys match the record's keys exactly first, else without regard to case; form
// keys are the field names. Returns "bind request body failed: <reason>" on failure:
// "EOF" for an empty body, the decoder's syntax or type-mismatch text, or one
// validation line per missing required field. On success logs the bound values.
ndfs::Error ShouldBindReq(const ndfs::objects::AgentRequest& request,
                          ndfs::objects::BindableRecord& record);

}  // namespace ndfs::controllers
