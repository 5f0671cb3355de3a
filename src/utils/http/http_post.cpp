#include "utils/http/http_post.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "utils/debug/log_error.h"
#include "utils/log/log.h"

namespace ndfs::http {
namespace {

std::atomic<long> connectTimeoutMs{10'000};
std::atomic<long> totalTimeoutMs{30'000};

// Idle handles kept for reuse; each keeps its own open connections alive.
constexpr std::size_t kMaxIdleHandles = 32;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A pool of easy handles. libcurl's shared connection cache is not safe to use from
// several threads, so each call borrows a whole handle (with the connections it keeps
// open) and gives it back afterwards; a handle is used by one thread at a time.
class HandlePool {
 public:
  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    initCurlOnce();
    return curl_easy_init();
  }

  void Release(CURL* h) {
    curl_easy_reset(h);  // keeps the open connections and the DNS cache
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

HandlePool& pool() {
  // Never destroyed: detached command threads may still post while the process exits.
  static HandlePool* p = new HandlePool;
  return *p;
}

struct BorrowedHandle {
  CURL* h = pool().Acquire();
  ~BorrowedHandle() {
    if (h != nullptr) pool().Release(h);
  }
  BorrowedHandle() = default;
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
};

struct Exchange {
  std::string body;
  std::string statusLine;  // "500 Internal Server Error", from the last status line
  bool headersDone = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    std::string_view status =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
    ex->statusLine = std::string(status);
    ex->headersDone = false;
  } else if (line.empty() && !ex->statusLine.empty() && ex->statusLine[0] != '1') {
    // The blank line after a final status: what follows is the body.
    ex->headersDone = true;
  }
  return size * count;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool validHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

ndfs::Error postFailed(const std::string& url, ndfs::Error cause) {
  return ndfs::WrapError(std::move(cause), fmt::format("unable to do HTTP post to {}", url));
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
    upper = c == '-';
  }
  return out;
}

void SetTimeoutsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connectTimeoutMs.store(static_cast<long>(connect.count()));
  totalTimeoutMs.store(static_cast<long>(total.count()));
}

PostResult HttpPost(const std::string& url, const Headers& headers,
                    const std::optional<std::string>& jsonBody) {
  PostResult result;
  const std::string body = jsonBody.value_or(std::string());

  {
    initCurlOnce();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
      result.err = postFailed(url, ndfs::NewError(curl_url_strerror(rc)));
      return result;
    }
  }

  HeaderList list;
  std::string triggerUrl;
  for (const auto& [name, value] : headers) {
    const std::string key = CanonicalHeaderKey(name);
    if (!validHeaderValue(value)) {
      result.err = postFailed(
          url, ndfs::NewError(fmt::format("invalid header field value for \"{}\"", key)));
      return result;
    }
    if (equalFold(name, HEADER_TRIGGER_URL) && triggerUrl.empty()) triggerUrl = value;
    // "Name;" is libcurl's way to send a header with an empty value.
    list.Add(value.empty() ? key + ";" : key + ": " + value);
  }
  // libcurl would otherwise add a form content type, "Accept" and "Expect: 100-continue".
  list.Add("Content-Type:");
  list.Add("Accept:");
  list.Add("Expect:");

  if (triggerUrl.empty()) {
    ndfs::log::Debugf("[HTTP POST] {}, body: {}", url, body);
  } else {
    ndfs::log::Debugf("[HTTP POST][ASYNC REPLY TO {}] {}, body: {}", triggerUrl, url, body);
  }

  BorrowedHandle handle;
  CURL* h = handle.h;
  if (h == nullptr) {
    result.err = postFailed(url, ndfs::NewError("unable to create an HTTP client"));
    return result;
  }
  Exchange ex;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 also for TLS peers: its status line carries the reason phrase that the
  // failure message quotes, and each borrowed handle keeps plain connections.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs.load());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalTimeoutMs.load());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    const std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    if (!ex.headersDone || status == 0) {
      result.err = postFailed(url, ndfs::NewError(text));
      return result;
    }
    // The status line and headers arrived; only the body was cut short.
    ndfs::debug::LogError(
        ndfs::NewError(fmt::format("failed to read the response body of {}: {}", url, text)));
  }

  result.body = std::move(ex.body);
  if (status >= 200 && status <= 300) return result;
  result.err = ndfs::Error(std::make_shared<HttpPostError>(
      ndfs::NewError(
          fmt::format("unable to post to the URL[{}], {}, {}", url, ex.statusLine, result.body)),
      static_cast<int>(status)));
  return result;
}

ndfs::Error HttpPostForObject(const std::string& url, const Headers& headers,
                              const std::optional<std::string>& jsonBody, nlohmann::json* result) {
  PostResult posted = HttpPost(url, headers, jsonBody);
  if (posted.err) return posted.err;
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
