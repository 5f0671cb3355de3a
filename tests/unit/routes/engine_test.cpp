// The HTTP transport on its own: a real Engine on loopback with a test handler, and raw
// sockets as clients, so that requests no ordinary client would send can be made.
#include "routes/engine.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "routes/request_parser.h"
#include "utils/http/recording_peer.h"
#include "utils/log/log.h"

namespace ndfs::routes {
namespace {

namespace fs = std::filesystem;
using ndfs::testing::kEventually;
using ndfs::testing::StderrCapture;

// A connected raw client on loopback (IPv4 or IPv6).
class RawClient {
 public:
  // `source`, for IPv4, is the local address to connect from (any of 127/8 is this host).
  explicit RawClient(int port, bool v6 = false, const char* source = nullptr) {
    // Each branch connects to the loopback address of its family on `port`. connected_ records
    // whether connect succeeded, which tests check where a refusal is the expected outcome, as
    // after Stop.
    if (v6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The receive timeout of kEventually, its count taken as whole seconds, bounds every recv. A
    // silent server then makes receive return false instead of blocking, so ReadResponse returns
    // "" and ClosedByServer returns false rather than hanging the test.
    timeval tv{static_cast<time_t>(kEventually.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Loops until every byte is out, since send may take only part of the data. MSG_NOSIGNAL makes a
  // write to a closed peer return an error rather than raise SIGPIPE. Returns false on the first
  // failed or zero-byte send.
  bool Send(std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Half-closes: the server reads end of stream while this side can still read the answer.
  void FinishSending() { ::shutdown(fd_, SHUT_WR); }

  // One whole response (header block and Content-Length body), or "" when the server
  // closed first.
  std::string ReadResponse() {
    // Bytes past one response stay in pending_ for the next call, so interim and pipelined replies
    // come out one at a time. Example: "HTTP/1.1 100 Continue\r\n\r\n" has no Content-Length, so
    // length stays 0 and the interim alone is returned.
    for (;;) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending_.find("Content-Length: ");
        // The length counts only when the field sits inside the header block. 16 is the size of
        // "Content-Length: ", and stoul stops at the CR after the digits.
        if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
        const bool head = lastWasHead_;
        // For a header block whose blank line starts at offset 40 with "Content-Length: 2", total
        // is 40 + 4 + 2 = 46. A HEAD reply adds no body bytes whatever its length field says.
        const std::size_t total = end + 4 + (head ? 0 : length);
        if (pending_.size() >= total) {
          std::string response = pending_.substr(0, total);
          pending_.erase(0, total);
          return response;
        }
      }
      // Reached only while the response is incomplete; a close, reset or timeout ends the wait
      // with "", dropping any partial bytes.
      if (!receive()) return {};
    }
  }

  // Whether the server closes the connection (bounded by kEventually).
  bool ClosedByServer() {
    // Drains whatever the server still sends. The loop ends on close, reset or the receive
    // timeout, and only the first two set closed_.
    while (receive()) {
    }
    return closed_;
  }

  // Stays in force for every later response read on this client.
  void ExpectHeadReply() { lastWasHead_ = true; }

 private:
  bool receive() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as a close, like an orderly end of stream; a timeout leaves closed_
    // unchanged.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool lastWasHead_ = false;
  std::string pending_;
};

// Reads the three digits after "HTTP/1.x ": for "HTTP/1.1 413 ..." substr(9, 3) is "413". Anything
// not starting with an HTTP/1 status line, including the "" of a closed connection, gives 0.
int statusOf(const std::string& raw) {
  return raw.size() >= 12 && raw.starts_with("HTTP/1.") ? std::stoi(raw.substr(9, 3)) : 0;
}
// Everything after the first blank line, or "" when there is none.
std::string bodyOf(const std::string& raw) {
  const auto pos = raw.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : raw.substr(pos + 4);
}
// Searches only the header block, cut just after the CRLF ending its last field, and demands CRLF
// on both sides. Only a whole field line matches, and the status line, having no CRLF before it,
// never does. With no blank line, npos + 2 wraps to 1 and nothing matches.
bool hasHeader(const std::string& raw, const std::string& line) {
  return raw.substr(0, raw.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") !=
         std::string::npos;
}

// Answers waiting here only once `count` of them wait together: a transport that held
// its loop for a waiting answer would never get there.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never reset, so within one Recorder each wait compares count against the running total of all
  // callers so far.
  int arrived = 0;
  // Counts this caller in and wakes earlier waiters to recheck. Returns false when count callers
  // have not all arrived within kEventually.
  bool Wait(int count) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, kEventually, [&] { return arrived >= count; });
  }
};

// The test handler answers by path:
//   /echo...   200 with a JSON description of the request it got
//   /throw     throws
//   /drop      returns without answering
//   /fail      answers through Responder::Fail
//   /gate/<n>  answers from a thread of its own once n such requests wait together
struct Recorder {
  std::mutex mu;
  // Copies of every request handed in, in arrival order.
  std::vector<Request> seen;  // guarded by mu
  Gate gate;
  // Threads started for /gate answers. They are joined, not detached, so Join must run before the
  // Recorder goes.
  std::vector<std::thread> threads;  // guarded by mu

  void Handle(Request request, Responder respond) {
    const std::string target = request.target;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before any branch, so /throw, /drop and /fail requests also count as reaching the
      // handler.
      seen.push_back(request);
    }
    if (target == "/throw") throw std::runtime_error("handler boom");
    // Returns without calling respond; the engine itself must notice that no answer will come.
    if (target == "/drop") return;
    if (target == "/fail") {
      respond.Fail(std::make_exception_ptr(std::runtime_error("failed boom")));
      return;
    }
    if (target.starts_with("/gate/")) {
      // "/gate/64" gives a count of 64.
      const int count = std::stoi(target.substr(6));
      std::lock_guard<std::mutex> lock(mu);
      // The Responder is copied into the thread, so the answer is sent after Handle has returned,
      // from a thread the engine does not own. 504 marks a gate that never filled.
      threads.emplace_back([this, count, respond] {
        Reply reply;
        reply.status = gate.Wait(count) ? 200 : 504;
        respond(std::move(reply));
      });
      return;
    }
    // Header values appear only by size, as "name=size" (a "Host: x" field gives "Host=1"), so
    // tests can see which fields arrived without the reply carrying the values.
    nlohmann::json description = {{"method", request.method},
                                  {"target", request.target},
                                  {"bodySize", request.body.size()},
                                  {"incomplete", request.bodyIncomplete},
                                  {"remote", request.remote},
                                  {"headers", nlohmann::json::array()}};
    for (const auto& [name, value] : request.headers) {
      description["headers"].push_back(name + "=" + std::to_string(value.size()));
    }
    Reply reply;
    reply.contentType = "application/json";
    reply.body = description.dump();
    // An extra field the tests look for, to show that a handler's own headers reach the wire.
    reply.headers.emplace_back("X-Test", "yes");
    respond(std::move(reply));
  }

  // An empty Request when nothing has been seen yet.
  Request Last() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.empty() ? Request{} : seen.back();
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }

  // Swaps the list out under the lock and joins outside it, so Handle can still take mu while the
  // joins wait.
  void Join() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      done.swap(threads);
    }
    for (auto& t : done) t.join();
  }
};

// One engine serving on a free port until the object goes.
class Served {
 public:
  // Binding port 0 lets the system pick a free port, which Bind returns. The handler forwards to
  // recorder, declared before engine_, so it is built before the engine and destroyed after it.
  explicit Served(EngineOptions options = {}, std::string host = "127.0.0.1")
      : engine_([this](Request r, Responder respond) {
          recorder.Handle(std::move(r), std::move(respond));
        },
                options) {
    const ndfs::Result<int> bound = engine_.Bind(host, 0);
    EXPECT_TRUE(bound.ok()) << bound.error().Text();
    port = bound.ok() ? *bound : -1;
    // ListenAfterBind blocks until Stop, so it runs on its own thread; its result is kept in
    // result_.
    serving_ = std::thread([this] { result_ = engine_.ListenAfterBind(); });
  }
  // The order matters: Stop lets ListenAfterBind return, the join waits for that, and only then
  // are the gate threads joined, whose Responders may answer until then.
  ~Served() {
    engine_.Stop();
    serving_.join();
    recorder.Join();
  }

  Engine& engine() { return engine_; }
  // A fresh connection per call, closed when client goes out of scope after one response.
  std::string Exchange(const std::string& request) {
    RawClient client(port);
    client.Send(request);
    return client.ReadResponse();
  }

  Recorder recorder;
  int port = 0;

 private:
  Engine engine_;
  std::thread serving_;
  ndfs::Error result_;
};

// `extra` must end in its own CRLF, because the final CRLF here is the blank line. get("/echo")
// gives "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n".
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// One data chunk with its size in hex ("abcdef" gives "6\r\n"), then the zero chunk, the trailer
// fields (each must end in CRLF) and the final blank line.
std::string chunked(const std::string& target, const std::string& body,
                    const std::string& trailer) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n" + trailer + "\r\n";
}

// One engine is shared by every EngineTest test, built once and stopped when the suite ends. Tests
// therefore compare recorder counts before and after, never absolute counts.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Debug level, so that the log lines the tests wait for are written.
    ndfs::log::SetLevel(ndfs::log::Level::Debug);
    served = new Served;
  }
  static void TearDownTestSuite() {
    delete served;
    served = nullptr;
  }
  static Served* served;
};
Served* EngineTest::served = nullptr;

TEST_F(EngineTest, HandsEveryRequestToTheHandlerWhateverItsMethod) {
  struct Case {
    std::string request;
    std::string method;
    int bodySize;
  };
  // A made-up method such as BREW or M-SEARCH and an HTTP/1.0 request without a length all reach
  // the handler. The chunked case's bodySize of 6 shows the chunks were decoded.
  const Case cases[] = {
      {get("/echo"), "GET", 0},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", 5},
      {"BREW /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\ntea", "BREW", 3},
      {"M-SEARCH /echo HTTP/1.1\r\n\r\n", "M-SEARCH", 0},
      {"POST /echo HTTP/1.0\r\n\r\n", "POST", 0},
      {chunked("/echo", "abcdef", ""), "POST", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string raw = served->Exchange(c.request);
    ASSERT_EQ(statusOf(raw), 200) << raw;
    EXPECT_TRUE(hasHeader(raw, "X-Test: yes")) << raw;
    EXPECT_TRUE(hasHeader(raw, "Content-Type: application/json")) << raw;
    const auto description = nlohmann::json::parse(bodyOf(raw));
    EXPECT_EQ(description["method"], c.method);
    EXPECT_EQ(description["target"], "/echo");
    EXPECT_EQ(description["bodySize"], c.bodySize);
    EXPECT_EQ(description["incomplete"], false);
    EXPECT_EQ(description["remote"], "127.0.0.1");
  }
}

TEST_F(EngineTest, RefusesWhatIsNotAnHttp1Request) {
  // An unknown HTTP version, binary bytes, a field line without a colon, and a field whose value
  // alone is kMaxHeaderBytes long. The binary case gives its length, 14, because the literal
  // starts with a zero byte that would otherwise end it at once.
  const std::string cases[] = {
      "POST /echo HTTP/7.0\r\n\r\n",
      std::string("\x00\xff garbage\r\n\r\n", 14),
      "GET /echo HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /echo HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'h') + "\r\n\r\n",
  };
  const std::size_t before = served->recorder.Count();
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    EXPECT_EQ(statusOf(served->Exchange(request)), 400);
  }
  // An unchanged count shows that none of these reached the handler.
  EXPECT_EQ(served->recorder.Count(), before);
}

TEST_F(EngineTest, HeaderLookupIgnoresLetterCaseAndTakesTheFirstValue) {
  Request request;
  // The first two names differ only in letter case, and the one listed first wins. A missing name
  // and an empty value both read as "".
  request.headers = {{"CallbackURL", "a"}, {"callbackurl", "b"}, {"Empty", ""}};
  EXPECT_EQ(request.Header("callbackurl"), "a");
  EXPECT_EQ(request.Header("CALLBACKURL"), "a");
  EXPECT_EQ(request.Header("empty"), "");
  EXPECT_EQ(request.Header("missing"), "");
}

// A trailer field of 65,534 bytes or more once ended the process from inside the
// parser. Trailers are now dropped; one too large for the read buffer ends only its
// request, and the engine goes on serving.
TEST_F(EngineTest, TrailersOfAnySizeNeverEndTheProcess) {
  {
    // This trailer still fits the read buffer: it is dropped, the two-byte body arrives whole, and
    // the request is answered normally.
    const std::string raw =
        served->Exchange(chunked("/echo", "{}", "X-Big: " + std::string(65534, 't') + "\r\n"));
    ASSERT_EQ(statusOf(raw), 200) << raw.substr(0, 200);
    const auto description = nlohmann::json::parse(bodyOf(raw));
    EXPECT_EQ(description["bodySize"], 2);
    for (const auto& header : description["headers"]) {
      EXPECT_FALSE(header.get<std::string>().starts_with("X-Big")) << header;
    }
  }
  {
    RawClient client(served->port);
    // A trailer of 1 << 20, that is 1,048,576, bytes.
    client.Send(chunked("/echo", "{}", "X-Huge: " + std::string(1 << 20, 't') + "\r\n"));
    const std::string raw = client.ReadResponse();
    // The body could not be read whole: the handler is told so, and the connection ends.
    if (!raw.empty()) {
      EXPECT_EQ(nlohmann::json::parse(bodyOf(raw))["incomplete"], true);
      EXPECT_TRUE(hasHeader(raw, "Connection: close"));
    }
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A later request on a new connection shows that the engine still serves.
  EXPECT_EQ(statusOf(served->Exchange(get("/echo"))), 200);
}

TEST_F(EngineTest, RefusesBodiesOverTheLimitBeforeTheHandler) {
  StderrCapture captured;
  const std::size_t before = served->recorder.Count();
  // One byte over the limit, sent three ways: with a length, in chunks, and only announced through
  // Expect: 100-continue, with no body sent at all.
  const std::string big(kMaxRequestBodyBytes + 1, ' ');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"length",
       "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"chunks", chunked("/echo", big, "")},
      {"announced with 100-continue",
       "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = served->Exchange(c.request);
    EXPECT_EQ(statusOf(raw), 413);
    // The refusal body is the JSON null, sent with the JSON content type.
    EXPECT_EQ(bodyOf(raw), "null");
    EXPECT_TRUE(hasHeader(raw, "Content-Type: application/json; charset=utf-8"));
  }
  // The handler saw none of the three.
  EXPECT_EQ(served->recorder.Count(), before);
  EXPECT_TRUE(captured.WaitFor("request body of /echo exceeds 1048576 bytes, refused"));

  // A body of exactly the limit is taken.
  const std::string atLimit(kMaxRequestBodyBytes, ' ');
  const std::string raw = served->Exchange("POST /echo HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(atLimit.size()) + "\r\n\r\n" + atLimit);
  // A body of exactly the limit reaches the handler whole.
  EXPECT_EQ(nlohmann::json::parse(bodyOf(raw))["bodySize"], kMaxRequestBodyBytes);
}

TEST_F(EngineTest, AGoAheadIsSentBeforeABodyThatFits) {
  RawClient client(served->port);
  client.Send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The interim reply has no Content-Length, so ReadResponse returns it alone, and the final
  // answer is read only after the body is sent.
  const std::string interim = client.ReadResponse();
  EXPECT_EQ(statusOf(interim), 100);
  client.Send("{}");
  EXPECT_EQ(nlohmann::json::parse(bodyOf(client.ReadResponse()))["bodySize"], 2);
}

TEST_F(EngineTest, ABodyCutShortReachesTheHandlerAsIncomplete) {
  RawClient client(served->port);
  // Only 13 of the 100 announced bytes are sent. FinishSending then ends the stream, so the engine
  // stops waiting for the rest.
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"mount_path\"");
  client.FinishSending();
  const std::string raw = client.ReadResponse();
  const auto description = nlohmann::json::parse(bodyOf(raw));
  EXPECT_EQ(description["incomplete"], true);
  EXPECT_EQ(description["bodySize"], 13);
  // Bytes the stream never carried leave the connection out of step, so it cannot carry another
  // request.
  EXPECT_TRUE(hasHeader(raw, "Connection: close"));
}

TEST_F(EngineTest, AFailedHandlerIsAnswered500AndReportedOnce) {
  // Each way a handler can fail to answer: throwing, dropping its Responder, or calling Fail.
  for (const char* target : {"/throw", "/drop", "/fail"}) {
    SCOPED_TRACE(target);
    StderrCapture captured;
    const std::string raw = served->Exchange(get(target));
    EXPECT_EQ(statusOf(raw), 500);
    EXPECT_EQ(bodyOf(raw), "");
    EXPECT_TRUE(captured.WaitFor(std::string("panic recovered:\nGET ") + target));
    // Exactly one report per request, so no second report is logged for the same failure.
    EXPECT_EQ(captured.Count("panic recovered"), 1u);
  }
  StderrCapture captured;
  // One more throw under a fresh capture shows that the exception's own message appears in the
  // report.
  served->Exchange(get("/throw"));
  EXPECT_TRUE(captured.WaitFor("handler boom"));
  EXPECT_EQ(statusOf(served->Exchange(get("/echo"))), 200);
}

TEST_F(EngineTest, HeadRepliesCarryTheLengthButNoBody) {
  RawClient client(served->port);
  // Must be set before reading. Otherwise ReadResponse would wait, until the timeout, for body
  // bytes that a HEAD reply never carries.
  client.ExpectHeadReply();
  client.Send("HEAD /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string raw = client.ReadResponse();
  EXPECT_EQ(statusOf(raw), 200);
  EXPECT_EQ(bodyOf(raw), "");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(EngineTest, AnswersFromOtherThreadsWithoutHoldingTheLoops) {
  // Each of the 64 handler threads waits in the gate until all 64 requests have arrived. So the
  // answers come only if the engine accepts and dispatches every request while earlier ones are
  // still unanswered.
  constexpr int kWaiting = 64;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(served->port));
    clients.back()->Send(get(fmt::format("/gate/{}", kWaiting)));
  }
  // While all of them wait, the engine answers others.
  EXPECT_EQ(statusOf(served->Exchange(get("/echo"))), 200);
  // Reads in connection order; each answer is either already buffered or comes once the gate
  // fills.
  for (auto& client : clients) {
    const std::string raw = client->ReadResponse();
    EXPECT_EQ(statusOf(raw), 200);
    // The same connection carries a second request.
    client->Send(get("/echo"));
    EXPECT_EQ(statusOf(client->ReadResponse()), 200);
  }
}

TEST_F(EngineTest, WritesOneAccessLineForEachRequest) {
  // Descriptor 1 is standard output, where the test expects access lines.
  StderrCapture stdoutCaptured(1);
  served->Exchange("POST /echo-for-the-log HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(stdoutCaptured.WaitFor("\"/echo-for-the-log\"\n"));
  const std::string text = stdoutCaptured.Text();
  const auto pos = text.find("\"/echo-for-the-log\"");
  // The whole line holding the path, from just after the newline before it up to the newline after
  // it. When the line comes first, rfind gives npos and npos + 1 wraps to 0.
  const std::string line =
      text.substr(text.rfind('\n', pos) + 1, text.find('\n', pos) - text.rfind('\n', pos) - 1);
  EXPECT_TRUE(line.starts_with("[HTTP] ")) << line;
  EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
  EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
  EXPECT_NE(line.find("POST"), std::string::npos) << line;
  // One request gives exactly one line.
  EXPECT_EQ(stdoutCaptured.Count("\"/echo-for-the-log\""), 1u);
}

TEST(EngineOptionsTest, AnEngineWithoutAccessLogWritesNoLines) {
  EngineOptions options;
  options.accessLog = false;
  // A single loop, with access lines turned off.
  options.loops = 1;
  Served quiet(options);
  StderrCapture stdoutCaptured(1);
  EXPECT_EQ(statusOf(quiet.Exchange(get("/echo-unlogged", "Connection: close\r\n"))), 200);
  // A logging engine's line after it shows that lines were being written meanwhile.
  Served logging;
  EXPECT_EQ(statusOf(logging.Exchange(get("/echo-logged", "Connection: close\r\n"))), 200);
  EXPECT_TRUE(stdoutCaptured.WaitFor("\"/echo-logged\""));
  // The quiet engine's path never appears, while the later engine's line shows the capture was
  // live.
  EXPECT_EQ(stdoutCaptured.Count("/echo-unlogged"), 0u);
}

TEST_F(EngineTest, AWriteToAVanishedPeerDoesNotEndTheProcess) {
  // The engine turns SIGPIPE into a write error for the whole process.
  EXPECT_EQ(::raise(SIGPIPE), 0);
  {
    // The client closes right after sending, so the engine writes its answer to a closed socket;
    // the next exchange shows the process survived that write.
    RawClient client(served->port);
    client.Send(get("/echo"));
  }  // closed before the answer is read
  EXPECT_EQ(statusOf(served->Exchange(get("/echo"))), 200);
}

// Short limits, so that the limits themselves can be watched; the assertions are about
// what happens, never about how long it took.
TEST(EngineLimitsTest, ABodyThatPausesWithinTheIdleLimitIsRead) {
  // The pause of 500 ms below is meant to stay under both durations.
  Served slow(EngineOptions{std::chrono::seconds(2), std::chrono::seconds(3)});
  RawClient client(slow.port);
  // Two of four bytes now, the rest after the pause.
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  client.Send("cd");
  const auto description = nlohmann::json::parse(bodyOf(client.ReadResponse()));
  EXPECT_EQ(description["bodySize"], 4);
  EXPECT_EQ(description["incomplete"], false);
}

TEST(EngineLimitsTest, SilentConnectionsAreClosed) {
  // Both limits are 300 ms, so each silent case ends quickly, well within the kEventually bound of
  // ClosedByServer.
  Served slow(EngineOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  struct Case {
    const char* name;
    std::string first;
  };
  // The three places a connection can fall silent: before any byte, inside the header block, and
  // between requests of a kept-alive connection. Sending "" puts nothing on the wire.
  const Case cases[] = {
      {"never sends", ""},
      {"stops inside the header block", "GET /echo HTTP/1.1\r\nHost: x\r\n"},
      {"idles after a request", get("/echo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(slow.port);
    client.Send(c.first);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A body that stops arriving reaches the handler as incomplete.
  RawClient client(slow.port);
  // Two of ten bytes and then silence: the limit ends the read, and the handler still gets the
  // partial body to answer.
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_EQ(nlohmann::json::parse(bodyOf(client.ReadResponse()))["incomplete"], true);
}

// One client address holds at most its bound of connections: one more is closed at once
// (and logged), another address is served meanwhile, and a place given back can be taken.
TEST(EngineClientLimitTest, OneClientHoldsAtMostItsBound) {
  StderrCapture captured;
  Served served;
  // The bound is set on this test's own engine, so the shared suite engine is left untouched.
  served.engine().LimitConnectionsPerClient(2);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(served.port));
    held.back()->Send(get("/echo"));
    // The kept-alive connection stays open after its answer, so it still counts against the bound.
    ASSERT_EQ(statusOf(held.back()->ReadResponse()), 200) << i;  // kept alive: still held
  }
  // Three connections over the bound, each closed without an answer.
  for (int i = 0; i < 3; ++i) {
    RawClient over(served.port);
    over.Send(get("/echo"));
    EXPECT_TRUE(over.ClosedByServer()) << i;
  }
  RawClient other(served.port, false, "127.0.0.2");
  other.Send(get("/echo"));
  const std::string answer = other.ReadResponse();
  ASSERT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(nlohmann::json::parse(bodyOf(answer))["remote"], "127.0.0.2");

  // Closing one held connection frees a place, but only once the engine sees the close; the retry
  // loop is bounded by kEventually.
  held.pop_back();
  bool served_again = false;
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (!served_again && std::chrono::steady_clock::now() < deadline) {
    RawClient again(served.port);  // refused until the server has seen the close
    again.Send(get("/echo"));
    served_again = statusOf(again.ReadResponse()) == 200;
  }
  EXPECT_TRUE(served_again);
  // The first refusal is logged; the next ones within the minute only counted.
  EXPECT_EQ(captured.Count("HTTP connection from 127.0.0.1 refused: the client holds 2 "
                           "connections already (http.maxConnsPerClient)"),
            1u)
      << captured.Text();
  // No other refusal line: the later refusals, here and in the retry loop, were only counted.
  EXPECT_EQ(captured.Count("refused"), 1u) << captured.Text();
}

TEST(EngineBindTest, AnEmptyHostListensOnIpv4AndIpv6) {
  Served everywhere(EngineOptions{}, "");
  RawClient v4(everywhere.port);
  ASSERT_TRUE(v4.connected());
  v4.Send(get("/echo"));
  EXPECT_EQ(nlohmann::json::parse(bodyOf(v4.ReadResponse()))["remote"], "127.0.0.1");

  RawClient v6(everywhere.port, true);
  // Skips rather than fails where no IPv6 loopback exists; the IPv4 part has already been checked.
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback on this host";
  v6.Send(get("/echo"));
  EXPECT_EQ(nlohmann::json::parse(bodyOf(v6.ReadResponse()))["remote"], "::1");
}

TEST(EngineBindTest, ReportsAPortInUse) {
  Served first;
  // A second engine on the port the first one holds: Bind must report the clash as an error.
  Engine second([](Request, Responder respond) { respond(Reply{}); });
  const ndfs::Result<int> bound = second.Bind("127.0.0.1", first.port);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(),
            fmt::format("listen tcp 127.0.0.1:{}: Address already in use", first.port));
}

TEST(EngineStopTest, EndsServingEvenWhenCalledBeforeTheAcceptLoopStarts) {
  Engine engine([](Request, Responder respond) { respond(Reply{}); });
  const ndfs::Result<int> bound = engine.Bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_GT(*bound, 0);
  // Stop before the accept loop has started: ListenAfterBind must then return with no error
  // instead of serving.
  engine.Stop();
  EXPECT_FALSE(engine.ListenAfterBind());
}

TEST(EngineStopTest, ClosesIdleConnectionsAndFinishesRequestsInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  std::optional<Responder> held;  // guarded by mu
  // The handler keeps its Responder without answering, leaving the request in flight until the
  // test answers it.
  Engine engine([&](Request, Responder respond) {
    std::lock_guard<std::mutex> lock(mu);
    held = respond;
    arrived = true;
    cv.notify_all();
  });
  const ndfs::Result<int> bound = engine.Bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  const int port = *bound;
  ASSERT_GT(port, 0);
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    engine.ListenAfterBind();
    returned = true;
  });

  RawClient idle(port);
  ASSERT_TRUE(idle.connected());
  RawClient busy(port);
  busy.Send(get("/in-flight"));
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the handler holds the request, so that Stop comes while it is in flight.
    ASSERT_TRUE(cv.wait_for(lock, kEventually, [&] { return arrived; }));
  }
  engine.Stop();
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_FALSE(returned);  // the request in flight is still to be answered

  {
    std::lock_guard<std::mutex> lock(mu);
    Reply reply;
    reply.body = "late";
    (*held)(std::move(reply));
    held.reset();
  }
  const std::string raw = busy.ReadResponse();
  EXPECT_EQ(bodyOf(raw), "late");
  EXPECT_TRUE(hasHeader(raw, "Connection: close"));
  serving.join();
  EXPECT_TRUE(returned);
  RawClient after(port);
  // Once serving has ended, the port no longer accepts connections.
  EXPECT_FALSE(after.connected());
}

// Certificates made with the openssl program for the TLS set-up checks.
class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per process under the system temporary directory, removed in TearDown.
    dir_ = fs::temp_directory_path() / ("ndfs-engine-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      // Two self-signed certificate and unencrypted key pairs, a and b, each valid for one day,
      // with openssl's output discarded. A nonzero exit ends SetUp.
      const std::string cmd = fmt::format(
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
          "-keyout {0}/{1}.key -out {0}/{1}.crt >/dev/null 2>&1",
          dir_.string(), name);
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Neither a certificate nor a key, and readable by its owner only, so only its content is
    // wrong.
    std::ofstream(dir_ / "junk.pem") << "not a certificate\n";
    fs::permissions(dir_ / "junk.pem", fs::perms::owner_read | fs::perms::owner_write);
    // The key of "a" where group members may read it, and behind a link.
    fs::copy_file(dir_ / "a.key", dir_ / "shared.key");
    // Mode 0440: owner and group may read.
    fs::permissions(dir_ / "shared.key", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink(dir_ / "a.key", dir_ / "link.key");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const char* name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(TlsFilesTest, NamesTheFileThatCannotBeUsed) {
  struct Case {
    TlsFiles files;
    std::string error;  // the start of the error; empty when the files are good
  };
  // Each error is matched only as a prefix, because for readable but unusable files the text after
  // the path and ": " is not pinned. b.key is a valid key that does not match a.crt.
  const Case cases[] = {
      {{file("a.crt"), file("a.key"), ""}, ""},
      {{file("a.crt"), file("a.key"), file("b.crt")}, ""},
      {{file("none.crt"), file("a.key"), ""},
       "tls certificate " + file("none.crt") + ": No such file or directory"},
      {{file("junk.pem"), file("a.key"), ""}, "tls certificate " + file("junk.pem") + ": "},
      {{file("a.crt"), file("none.key"), ""},
       "tls private key " + file("none.key") + ": No such file or directory"},
      {{file("a.crt"), file("b.key"), ""},
       "tls private key " + file("b.key") + ": "},
      {{file("a.crt"), file("junk.pem"), ""}, "tls private key " + file("junk.pem") + ": "},
      {{file("a.crt"), file("shared.key"), ""},
       "tls private key " + file("shared.key") +
           ": open to group or others (mode 0440): allow its owner only (chmod 600)"},
      {{file("a.crt"), file("link.key"), ""},
       "tls private key " + file("link.key") + ": a symbolic link"},
      {{file("a.crt"), file("a.key"), file("none.crt")},
       "tls client CA " + file("none.crt") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.certFile + " " + c.files.keyFile + " " + c.files.clientCAFile);
    // A fresh engine for each case, so an earlier successful EnableTls cannot carry over.
    Engine engine([](Request, Responder respond) { respond(Reply{}); });
    const ndfs::Error err = engine.EnableTls(c.files);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(engine.TlsEnabled());
    } else {
      // A failed set-up must leave TLS off.
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
      EXPECT_FALSE(engine.TlsEnabled());
    }
  }
}

}  // namespace
}  // namespace ndfs::routes
