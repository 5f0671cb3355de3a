/*
 * Blocking POST calls are carried by the shared client loop, with the calling thread waiting on a
 * future for the result. HttpPostForObject adds JSON decoding of the answer's body, and
 * CanonicalHeaderKey normalizes header names.
 */
#include "utils/http/http_post.h"

#include <cctype>
#include <cstring>
#include <future>
#include <memory>

#include "utils/http/client_loop.h"

namespace ndfs::http {
namespace {

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& name) {
  for (unsigned char c : name) {
    if (c == ' ' || !isTokenChar(c)) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Each letter after a '-' becomes upper case: "trigger-URL" gives "Trigger-Url" and "taskuuid"
    // gives "Taskuuid".
    upper = c == '-';
  }
  return out;
}

PostResult HttpPost(const std::string& url, const Headers& headers,
                    const std::optional<std::string>& jsonBody, const PostTimeouts& timeouts) {
  // The call rides on the delivery loop like every callback, so it shares the loop's
  // kept-alive connections; only the calling thread waits.
  auto promise = std::make_shared<std::promise<PostResult>>();
  std::future<PostResult> future = promise->get_future();
  // The promise sits behind a shared pointer because a std::function needs a copyable callable and
  // a promise cannot be copied.
  PostAsync(PostRequest{url, headers, jsonBody.value_or(std::string()), timeouts},
            [promise](PostResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

ndfs::Error HttpPostForObject(const std::string& url, const Headers& headers,
                              const std::optional<std::string>& jsonBody, nlohmann::json* result) {
  PostResult posted = HttpPost(url, headers, jsonBody);
  if (posted.err) return posted.err;
  // With no target, the answer's body is never parsed, so only HttpPost's errors can fail the
  // call.
  if (result != nullptr) {
    try {
      *result = nlohmann::json::parse(posted.body);
    } catch (const nlohmann::json::exception& e) {
      return ndfs::WrapError(ndfs::NewError(e.what()), "failed to json unmarshal response body");
    }
  }
  return {};
}

}  // namespace ndfs::http
