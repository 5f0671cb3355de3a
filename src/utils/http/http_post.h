// The callback client: POSTs a JSON body to a URL and sorts the outcome into success,
// a transport failure, or an answer outside the success range (HttpPostError). Calls
// may run on any number of threads at once; each is carried by the process-wide client
// loop (client_loop.h) and blocks only its caller. The loop keeps at most
// kMaxAnswerBytes of an answer and accepts only identity or gzip.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "utils/errors/error.h"

namespace ndfs::http {

// The header naming the URL of the request that triggered an asynchronous reply.
inline constexpr const char* HEADER_TRIGGER_URL = "TriggerURL";

// An answer whose status code is outside 200..300.
class HttpPostError : public ndfs::ErrorValue {
 public:
  HttpPostError(ndfs::Error inner, int statusCode)
      : inner_(std::move(inner)), statusCode_(statusCode) {}
  std::string Error() const override { return inner_.Text(); }
  int StatusCode() const { return statusCode_; }

 private:
  ndfs::Error inner_;
  int statusCode_;
};

using Headers = std::map<std::string, std::string>;

// Time limits of one POST; the agent always uses the defaults, tests shorten them.
struct PostTimeouts {
  std::chrono::milliseconds connect{10'000};  // to set up the connection
  std::chrono::milliseconds total{30'000};    // for the whole exchange
};

struct PostResult {
  std::string body;  // the answer's body, as far as it could be read
  ndfs::Error err;
};

// POSTs `jsonBody` (empty body when absent) with `headers`, names sent in canonical form
// (Taskuuid, Triggerurl), no content type. Errors: "unable to do HTTP post to <url>: ..."
// for a URL that cannot be used or a transport failure; HttpPostError "unable to post to
// the URL[<url>], <status line>, <body>" for a status outside 200..300. A failure to read
// the answer's body is logged and does not fail the call. In every message the URL's
// user-info is masked and control characters are escaped, so they can be logged as is.
PostResult HttpPost(const std::string& url, const Headers& headers,
                    const std::optional<std::string>& jsonBody, const PostTimeouts& timeouts = {});

// HttpPost; when `result` is given, the answer's body is decoded into it (failure:
// "failed to json unmarshal response body: ..."). Errors of HttpPost come back unchanged.
ndfs::Error HttpPostForObject(const std::string& url, const Headers& headers,
                              const std::optional<std::string>& jsonBody, nlohmann::json* result);

// The header name in canonical form: first letter and letters after '-' upper case,
// all others lower case. Names with characters outside a token are returned unchanged.
std::string CanonicalHeaderKey(const std::string& name);

}  // namespace ndfs::http
