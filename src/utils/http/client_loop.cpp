#include "utils/http/client_loop.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/debug/log_error.h"
#include "utils/http/log_text.h"
#include "utils/http/user_agent.h"
#include "utils/log/log.h"
#include "utils/strings/ascii.h"
#include "utils/threads/thread_memory.h"

namespace ndfs::http {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop sleeps without a reason; a missed wake-up costs at most this.
constexpr std::chrono::milliseconds kIdlePoll{1000};

bool validHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

ndfs::Error postFailed(const std::string& url, ndfs::Error cause) {
  return ndfs::WrapError(std::move(cause),
                         fmt::format("unable to do HTTP post to {}", LoggedUrl(url)));
}

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One POST: its request, the easy handle that carries it, and what came back so far.
// The handle is never reused: whatever way the transfer ended, it is cleaned up with
// the transfer, and only the multi handle's connection cache outlives it.
struct Transfer {
  PostRequest request;
  std::string peer;  // PeerOf(url): what the per-peer bound counts
  std::function<void(PostResult)> done;
  std::function<bool()> start;  // asked just before sending; may be empty
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string answer;
  std::string statusLine;  // "500 Internal Server Error", from the last status line
  bool headersDone = false;
  bool truncated = false;  // the answer was longer than kMaxAnswerBytes; reading stopped
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }
};

// libcurl calls these from inside its own C code: nothing may escape them.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, t->answer.size());
    t->answer.append(data, std::min(n, room));
    if (n > room) {
      // Returning less than given ends the transfer: the rest is never read or decoded.
      t->truncated = true;
      return 0;
    }
    return n;
  } catch (...) {
    return 0;
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      const std::size_t space = line.find(' ');
      std::string_view status =
          space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
      while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
      t->statusLine.assign(status.substr(0, 256));
      t->headersDone = false;
    } else if (line.empty() && !t->statusLine.empty() && t->statusLine[0] != '1') {
      // The blank line after a final status: what follows is the body.
      t->headersDone = true;
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Checks the request and sets up its easy handle. Returns the error that the caller
// gets instead of a transfer (the URL or a header cannot be used).
ndfs::Error prepare(Transfer& t) {
  const PostRequest& req = t.request;
  {
    ParsedUrl parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return postFailed(req.url, ndfs::NewError("out of memory"));
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, req.url.c_str(), 0);
    if (rc != CURLUE_OK) return postFailed(req.url, ndfs::NewError(curl_url_strerror(rc)));
  }

  std::string triggerUrl;
  for (const auto& [name, value] : req.headers) {
    const std::string key = CanonicalHeaderKey(name);
    if (!validHeaderValue(value)) {
      return postFailed(req.url,
                        ndfs::NewError(fmt::format("invalid header field value for \"{}\"",
                                                   EscapeControl(key))));
    }
    if (ndfs::strings::EqualsIgnoreCase(name, HEADER_TRIGGER_URL) && triggerUrl.empty()) triggerUrl = value;
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? key + ";" : key + ": " + value;
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  }
  // libcurl would otherwise add a form content type, "Accept" and "Expect: 100-continue".
  for (const char* drop : {"Content-Type:", "Accept:", "Expect:"}) {
    t.headerList = curl_slist_append(t.headerList, drop);
  }

  if (ndfs::log::Enabled(ndfs::log::Level::Debug)) {
    if (triggerUrl.empty()) {
      ndfs::log::Debugf("[HTTP POST] {}, body: {}", LoggedUrl(req.url), EscapeControl(req.body));
    } else {
      ndfs::log::Debugf("[HTTP POST][ASYNC REPLY TO {}] {}, body: {}", EscapeControl(triggerUrl),
                        LoggedUrl(req.url), EscapeControl(req.body));
    }
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr || t.headerList == nullptr) {
    return postFailed(req.url, ndfs::NewError("unable to create an HTTP client"));
  }
  CURL* h = t.easy;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 also for TLS peers: its status line carries the reason phrase that the
  // failure message quotes.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList);
  curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
  // Only gzip besides identity: one well-known decoder, whose output onBody bounds.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeouts.total.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  return {};
}

// Sorts a finished transfer into success, transport failure or HttpPostError.
PostResult outcome(Transfer& t, CURLcode rc) {
  PostResult result;
  const std::string& url = t.request.url;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  const bool stoppedByUs = rc == CURLE_WRITE_ERROR && t.truncated;
  if (rc != CURLE_OK && !stoppedByUs) {
    const std::string text = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(rc);
    if (!t.headersDone || status == 0) {
      result.err = postFailed(url, ndfs::NewError(EscapeControl(text)));
      return result;
    }
    // The status line and headers arrived; only the body was cut short.
    ndfs::debug::LogError(ndfs::NewError(fmt::format("failed to read the response body of {}: {}",
                                                     LoggedUrl(url), EscapeControl(text))));
  }
  result.body = std::move(t.answer);
  if (status >= 200 && status <= 300) return result;
  result.err = ndfs::Error(std::make_shared<HttpPostError>(
      ndfs::NewError(fmt::format("unable to post to the URL[{}], {}, {}", LoggedUrl(url),
                                 EscapeControl(t.statusLine), EscapeControl(result.body))),
      static_cast<int>(status)));
  return result;
}

void runGuarded(const char* what, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    ndfs::log::Errorf("callback client: {} failed: {}", what, e.what());
  } catch (...) {
    ndfs::log::Errorf("callback client: {} failed", what);
  }
}

class Loop {
 public:
  Loop() {
    // Once per process, before any other thread uses libcurl: this object is built once,
    // under the static-initialisation guard of loop().
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("unable to initialise libcurl");
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("unable to create the HTTP client loop");
    std::thread([this] { run(); }).detach();
  }

  void Post(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming_.push_back(std::move(t));
      ++inFlight_;
    }
    curl_multi_wakeup(multi_);
  }

  void After(Clock::time_point due, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incomingTimers_.emplace_back(due, std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  std::size_t InFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    return inFlight_;
  }

 private:
  void run() noexcept {
    for (;;) {
      try {
        iterate();
      } catch (...) {
        // Only an allocation failure gets here; the loop must outlive it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  void iterate() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& t : incoming_) enqueue(std::move(t));
      incoming_.clear();
      for (auto& [due, fn] : incomingTimers_) timers_.emplace(due, std::move(fn));
      incomingTimers_.clear();
    }
    runDueTimers();
    int stillRunning = 0;
    curl_multi_perform(multi_, &stillRunning);
    finishDone();
    // Transfers added here make libcurl's time-out zero, so the poll below returns at once.
    startWaiting();

    long curlTimeout = -1;
    curl_multi_timeout(multi_, &curlTimeout);
    auto wait = kIdlePoll;
    if (curlTimeout >= 0) wait = std::min(wait, std::chrono::milliseconds(curlTimeout));
    if (!timers_.empty()) {
      const auto untilTimer = std::chrono::duration_cast<std::chrono::milliseconds>(
          timers_.begin()->first - Clock::now() + std::chrono::microseconds(999));
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, untilTimer));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!incoming_.empty() || !incomingTimers_.empty()) wait = {};
    }
    // Returns early for a wake-up (a transfer or timer arrived) or a ready socket.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  void runDueTimers() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      std::function<void()> fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      runGuarded("a timer", fn);
    }
  }

  void enqueue(std::unique_ptr<Transfer> t) {
    std::deque<std::unique_ptr<Transfer>>& queue = waiting_[t->peer];
    if (queue.empty()) rotation_.push_back(t->peer);
    queue.push_back(std::move(t));
  }

  // Whether `peer` may start one more transfer now: below its own bound, and running
  // fewer than the places still free. Peers that never answer thus stop short of the
  // overall bound and leave room that grows with their number, so a peer with nothing
  // running always finds a place.
  bool mayStart(const std::string& peer) {
    const std::size_t free = kMaxRunningTransfers - running_.size();
    auto it = runningPerPeer_.find(peer);
    const std::size_t running = it == runningPerPeer_.end() ? 0 : it->second;
    return running < kMaxRunningPerPeer && running < free;
  }

  // Starts waiting transfers, one peer at a time in turn, while the bounds allow; a peer
  // that may not start now is skipped, so it cannot hold back the callbacks of the others.
  void startWaiting() {
    std::size_t idlePasses = 0;
    while (!rotation_.empty() && running_.size() < kMaxRunningTransfers &&
           idlePasses < rotation_.size()) {
      std::string peer = std::move(rotation_.front());
      rotation_.pop_front();
      if (!mayStart(peer)) {
        rotation_.push_back(std::move(peer));
        ++idlePasses;
        continue;
      }
      idlePasses = 0;
      auto queue = waiting_.find(peer);
      std::unique_ptr<Transfer> t = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty()) {
        waiting_.erase(queue);
      } else {
        rotation_.push_back(peer);
      }
      start(std::move(t));
    }
  }

  void start(std::unique_ptr<Transfer> t) {
    ndfs::Error err;
    bool wanted = true;
    runGuarded("a start check", [&] { wanted = !t->start || t->start(); });
    if (!wanted) err = postFailed(t->request.url, ndfs::NewError("cancelled"));
    if (!err) err = prepare(*t);
    if (!err && curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      err = postFailed(t->request.url, ndfs::NewError("unable to start the transfer"));
    }
    if (err) {
      PostResult result;
      result.err = err;
      complete(*t, std::move(result));
      return;
    }
    ++runningPerPeer_[t->peer];
    CURL* easy = t->easy;
    running_.emplace(easy, std::move(t));
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      running_.erase(it);
      if (--runningPerPeer_[t->peer] == 0) runningPerPeer_.erase(t->peer);
      curl_multi_remove_handle(multi_, easy);
      PostResult result = outcome(*t, rc);
      complete(*t, std::move(result));
    }
  }

  void complete(Transfer& t, PostResult result) {
    runGuarded("a completion", [&] { t.done(std::move(result)); });
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle = --inFlight_ == 0;
    }
    trim_.Finished(idle);
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;                          // guarded by mu_
  std::vector<std::pair<Clock::time_point, std::function<void()>>> incomingTimers_;  // mu_
  std::size_t inFlight_ = 0;                                                 // guarded by mu_
  // Owned by the loop's thread.
  std::unordered_map<std::string, std::deque<std::unique_ptr<Transfer>>> waiting_;  // by peer
  std::deque<std::string> rotation_;  // peers with waiting transfers, each once, in turn
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
  std::unordered_map<std::string, std::size_t> runningPerPeer_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;  // equal times keep order
  // A burst of callbacks leaves freed memory that is handed back once all are done.
  ndfs::threads::TrimAfterBurst trim_{kMaxRunningTransfers};
};

Loop& loop() {
  // Never destroyed: its thread runs until the process ends.
  static Loop* l = new Loop;
  return *l;
}

}  // namespace

void PostAsync(PostRequest request, std::function<void(PostResult)> done,
               std::function<bool()> start) {
  auto t = std::make_unique<Transfer>();
  t->peer = PeerOf(request.url);
  t->request = std::move(request);
  t->done = std::move(done);
  t->start = std::move(start);
  loop().Post(std::move(t));
}

void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  loop().After(Clock::now() + delay, std::move(fn));
}

std::size_t TransfersInFlight() { return loop().InFlight(); }

std::string PeerOf(const std::string& url) {
  ParsedUrl parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return url;
  }
  char* host = nullptr;
  char* port = nullptr;
  std::string peer = url;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    peer = ndfs::strings::ToLowerAscii(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  return peer;
}

}  // namespace ndfs::http
