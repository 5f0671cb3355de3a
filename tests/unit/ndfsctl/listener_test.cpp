#include "ndfsctl/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "utils/http/http_post.h"

namespace ndfs::ctl {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds only how long a broken listener can hang a test; never an assertion.
constexpr auto kEventually = std::chrono::seconds(30);
constexpr const char* kTask = "3f1c2a9e-0000-4000-8000-000000000001";

// A raw client: connects to 127.0.0.1:port and can write and read bytes as it likes.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(kEventually.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Write(const std::string& data) {
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `stop` appears (or, when empty, until the peer closes).
  std::string ReadUntil(const std::string& stop = "") {
    std::string in;
    char buf[4096];
    while (stop.empty() || in.find(stop) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }

 private:
  int fd_;
};

std::string exchange(int port, const std::string& request) {
  RawClient client(port);
  client.Write(request);
  return client.ReadUntil();
}

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find('\r'));
}

class CallbackListenerTest : public ::testing::Test {
 protected:
  void open(ListenerLimits limits) {
    ndfs::Result<CallbackRoute> route = CallbackRoute::New(kTask);
    ASSERT_TRUE(route) << route.error().Text();
    path_ = route->Path();
    ASSERT_FALSE(CallbackListener::Open("127.0.0.1", std::move(*route), listener_, limits));
  }
  // The agent's POST of a result to `path`, by default the listener's.
  std::string callback(const std::string& task, const std::string& body,
                       std::string path = "") const {
    return "POST " + (path.empty() ? path_ : path) + " HTTP/1.1\r\nHost: x\r\nTaskuuid: " +
           task + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  void SetUp() override {
    ListenerLimits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 1024;
    open(limits);
  }
  // Runs `client` on its own thread while Wait serves; returns Wait's error.
  ndfs::Error waitWhile(const std::function<void()>& client, std::string& body) {
    std::thread t(client);
    const ndfs::Error err = listener_->Wait(Clock::now() + kEventually, body);
    t.join();
    return err;
  }
  std::unique_ptr<CallbackListener> listener_;
  std::string path_;  // the secret path of the listener's route
};

TEST_F(CallbackListenerTest, NamesItsUrlWithTheRoutesSecretPath) {
  EXPECT_EQ(listener_->Url(), "http://127.0.0.1:" + std::to_string(listener_->Port()) + path_);
  EXPECT_TRUE(std::regex_match(path_, std::regex("/callback/[0-9a-f]{32}"))) << path_;
}

TEST_F(CallbackListenerTest, AnswersEveryOtherRequestWithAnErrorAndKeepsWaiting) {
  const std::string task = std::string("Taskuuid: ") + kTask + "\r\n";
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET " + path_ + " HTTP/1.1\r\n" + task + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /other HTTP/1.1\r\n" + task + "Content-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found"},
      // Whoever knows the port and the task id but not the path: the plain callback
      // path, a guessed token, the token cut short or made longer, any method.
      {callback(kTask, R"({"success":true})", "/callback"), "HTTP/1.1 404 Not Found"},
      {callback(kTask, "{}", "/callback/" + std::string(32, '0')), "HTTP/1.1 404 Not Found"},
      {callback(kTask, "{}", path_.substr(0, path_.size() - 1)), "HTTP/1.1 404 Not Found"},
      {callback(kTask, "{}", path_ + "0"), "HTTP/1.1 404 Not Found"},
      {callback(kTask, "{}", path_ + "/"), "HTTP/1.1 404 Not Found"},
      {"GET /callback HTTP/1.1\r\n" + task + "\r\n", "HTTP/1.1 404 Not Found"},
      {"POST " + path_ + "?x HTTP/1.1\r\n" + task + "\r\n", "HTTP/1.1 404 Not Found"},
      {callback("another-task", "{}"), "HTTP/1.1 404 Not Found"},
      {"POST " + path_ + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 404 Not Found"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "Content-Length: 1025\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "X: " + std::string(1100, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "X: " + std::string(1100, 'a'),  // no end yet
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST " + path_ + " HTTP/2.0\r\n" + task + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "Content-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "no colon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST " + path_ + " HTTP/1.1\r\n" + task + "Expect: magic\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed"},
      // Bytes beyond the announced length (a second request) are not taken as the result.
      {callback(kTask, "{}") + "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  std::vector<std::string> got;
  std::string good;
  std::string body;
  const ndfs::Error err = waitWhile(
      [&] {
        for (const auto& c : cases) {
          got.push_back(statusLine(exchange(listener_->Port(), c.request)));
        }
        good = exchange(listener_->Port(), callback(kTask, R"({"success":true})"));
      },
      body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, R"({"success":true})");
  EXPECT_EQ(statusLine(good), "HTTP/1.1 200 OK");
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].status) << cases[i].request.substr(0, 60);
  }
}

TEST_F(CallbackListenerTest, TakesTheAgentsCallbackPost) {
  std::string body;
  ndfs::Error postErr;
  const ndfs::Error err = waitWhile(
      [&] {
        postErr = ndfs::http::HttpPostForObject(
            listener_->Url(),
            {{"taskuuid", kTask}, {ndfs::http::HEADER_TRIGGER_URL, "/api/v1/ping"}},
            R"({"success":false,"error":"a <b> & c"})", nullptr);
      },
      body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(postErr) << postErr.Text();
  EXPECT_EQ(body, R"({"success":false,"error":"a <b> & c"})");
}

TEST_F(CallbackListenerTest, AnswersExpectContinueAndReadsABodyThatComesInPieces) {
  std::string interim, final;
  std::string body;
  const ndfs::Error err = waitWhile(
      [&] {
        RawClient client(listener_->Port());
        client.Write("POST " + path_ + " HTTP/1.1\r\ntaskuuid: " + kTask +
                     "\r\nExpect: 100-continue\r\nContent-Length: 16\r\n\r\n");
        interim = client.ReadUntil("\r\n\r\n");
        client.Write(R"({"success")");
        client.Write(R"(:true})");
        final = client.ReadUntil();
      },
      body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(statusLine(final), "HTTP/1.1 200 OK");
  EXPECT_EQ(body, R"({"success":true})");
}

TEST_F(CallbackListenerTest, IdleConnectionsCannotKeepTheResultOut) {
  ListenerLimits limits;
  limits.maxConnections = 2;
  open(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  std::string body;
  const ndfs::Error err = waitWhile(
      [&] {
        for (int i = 0; i < 5; ++i) {
          idle.push_back(std::make_unique<RawClient>(listener_->Port()));
          idle.back()->Write("POST " + path_ + " HTTP/1.1\r\n");  // and nothing more
        }
        exchange(listener_->Port(), callback(kTask, "{}"));
      },
      body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, "{}");
}

TEST_F(CallbackListenerTest, ClosesAConnectionThatOutstaysItsTime) {
  ListenerLimits limits;
  limits.perConnection = std::chrono::milliseconds(50);
  open(limits);
  std::string stalled;
  std::string body;
  const ndfs::Error err = waitWhile(
      [&] {
        RawClient slow(listener_->Port());
        slow.Write("POST " + path_ + " HTTP/1.1\r\n");
        stalled = slow.ReadUntil();  // returns when the listener closes the connection
        exchange(listener_->Port(), callback(kTask, "{}"));
      },
      body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(stalled, "");
}

TEST_F(CallbackListenerTest, StopsAtTheDeadline) {
  std::string body;
  const ndfs::Error err = listener_->Wait(Clock::now(), body);
  EXPECT_NE(err.As<TimeoutError>(), nullptr) << err.Text();
}

TEST_F(CallbackListenerTest, StopsWhenCancelled) {
  std::string body;
  std::thread canceller([this] { listener_->Cancel(); });
  const ndfs::Error err = listener_->Wait(Clock::now() + kEventually, body);
  canceller.join();
  EXPECT_EQ(err.Text(), "cancelled");
}

}  // namespace
}  // namespace ndfs::ctl
