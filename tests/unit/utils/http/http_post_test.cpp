#include "utils/http/http_post.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "utils/http/recording_peer.h"
#include "utils/log/log.h"

namespace ndfs::http {
namespace {

using ndfs::testing::RecordingPeer;

// The exact header names as they arrived (the peer's map ignores case when searching).
std::vector<std::string> sentNames(const RecordingPeer::Post& post) {
  std::vector<std::string> names;
  for (const auto& [name, value] : post.headers) {
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT") {
      names.push_back(name);
    }
  }
  return names;
}

// A port on which nothing listens: bound once, then released.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One peer for the suite: a peer stops only after the client's kept-alive connections
// have gone idle long enough, which would slow every test down.
class HttpPostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peerInstance = new RecordingPeer; }
  static void TearDownTestSuite() {
    delete peerInstance;
    peerInstance = nullptr;
  }
  void SetUp() override { peer_.Clear(); }
  static inline RecordingPeer* peerInstance = nullptr;
  RecordingPeer& peer_ = *peerInstance;
};

TEST_F(HttpPostTest, SendsCanonicalHeaderNamesAndTheBodyWithoutContentType) {
  const Headers headers{{"taskuuid", "t-1"}, {HEADER_TRIGGER_URL, "/api/v1/ping"}};
  PostResult result =
      HttpPost(peer_.Url("/status/200"), headers, std::string(R"({"success":true})"));
  ASSERT_FALSE(result.err) << result.err.Text();
  EXPECT_EQ(result.body, "answer 200");

  auto posts = peer_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto names = sentNames(posts[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Taskuuid"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Triggerurl"), names.end());
  EXPECT_EQ(posts[0].Header("Taskuuid"), "t-1");
  EXPECT_EQ(posts[0].Header("Triggerurl"), "/api/v1/ping");
  EXPECT_FALSE(posts[0].HasHeader("Content-Type"));
  EXPECT_FALSE(posts[0].HasHeader("Expect"));
  EXPECT_EQ(posts[0].body, R"({"success":true})");
}

TEST_F(HttpPostTest, LogsEachPostAtDebugLevel) {
  ndfs::log::SetLevel(ndfs::log::Level::Debug);
  ndfs::testing::StderrCapture captured;
  const std::string url = peer_.Url("/status/200");
  ASSERT_FALSE(HttpPost(url, {{"triggerurl", "/api/v1/mount"}}, std::string("{}")).err);
  ASSERT_FALSE(HttpPost(url, {{"taskuuid", "t"}}, std::string("[]")).err);
  ASSERT_FALSE(HttpPost(url, {{"TriggerURL", ""}}, std::string("[1]")).err);
  EXPECT_TRUE(captured.WaitFor("[HTTP POST][ASYNC REPLY TO /api/v1/mount] " + url + ", body: {}"));
  EXPECT_TRUE(captured.WaitFor("[HTTP POST] " + url + ", body: []"));
  EXPECT_TRUE(captured.WaitFor("[HTTP POST] " + url + ", body: [1]"));
}

TEST_F(HttpPostTest, SendsAnEmptyBodyWhenThereIsNoValue) {
  PostResult result = HttpPost(peer_.Url("/status/200"), {}, std::nullopt);
  ASSERT_FALSE(result.err) << result.err.Text();
  auto posts = peer_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "");
  EXPECT_EQ(posts[0].Header("Content-Length"), "0");
  EXPECT_FALSE(posts[0].HasHeader("Content-Type"));
}

TEST_F(HttpPostTest, SortsStatusCodesIntoSuccessAndHttpPostError) {
  struct Case {
    int status;
    bool success;
    const char* statusLine;
  };
  const Case cases[] = {
      {200, true, ""},
      {201, true, ""},
      {300, true, ""},
      {301, false, "301 Moved Permanently"},
      {404, false, "404 Not Found"},
      {500, false, "500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string url = peer_.Url("/status/" + std::to_string(c.status));
    PostResult result = HttpPost(url, {}, std::string("{}"));
    if (c.success) {
      EXPECT_FALSE(result.err) << result.err.Text();
      continue;
    }
    ASSERT_TRUE(result.err);
    const auto* failed = result.err.As<HttpPostError>();
    ASSERT_NE(failed, nullptr) << result.err.Text();
    EXPECT_EQ(failed->StatusCode(), c.status);
    EXPECT_EQ(result.err.Text(), "unable to post to the URL[" + url + "], " + c.statusLine +
                                     ", answer " + std::to_string(c.status));
  }
}

TEST_F(HttpPostTest, HttpPostForObjectPassesHttpPostErrorThroughUnchanged) {
  ndfs::Error err = HttpPostForObject(peer_.Url("/status/404"), {}, std::string("{}"), nullptr);
  const auto* failed = err.As<HttpPostError>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->StatusCode(), 404);
}

TEST_F(HttpPostTest, HttpPostForObjectDecodesTheAnswerOnlyWhenAsked) {
  nlohmann::json result;
  EXPECT_FALSE(HttpPostForObject(peer_.Url("/json"), {}, std::nullopt, &result));
  EXPECT_EQ(result, nlohmann::json::parse(R"({"ok":true})"));

  // "answer 200" is not JSON: fine without a result, a decoding failure with one.
  EXPECT_FALSE(HttpPostForObject(peer_.Url("/status/200"), {}, std::nullopt, nullptr));
  ndfs::Error err = HttpPostForObject(peer_.Url("/status/200"), {}, std::nullopt, &result);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to json unmarshal response body: ")) << err.Text();
}

TEST_F(HttpPostTest, WrapsTransportFailures) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  const std::string cases[] = {refused, "not a url", "ftp://127.0.0.1/x"};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    PostResult result = HttpPost(url, {}, std::string("{}"));
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err.As<HttpPostError>(), nullptr);
    EXPECT_TRUE(result.err.Text().starts_with("unable to do HTTP post to " + url + ": "))
        << result.err.Text();
    EXPECT_TRUE(result.err.Cause());
  }
}

TEST_F(HttpPostTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  PostResult result =
      HttpPost(peer_.Url("/status/200"), {{"taskuuid", "a\r\nX-Injected: 1"}}, std::nullopt);
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err.Text().starts_with("unable to do HTTP post to ")) << result.err.Text();
  EXPECT_TRUE(peer_.Posts().empty());
}

TEST_F(HttpPostTest, APeerThatNeverAnswersIsBoundedByTheTimeout) {
  const PostTimeouts shortened{std::chrono::seconds(2), std::chrono::milliseconds(500)};
  PostResult result = HttpPost(peer_.Url("/hang"), {}, std::string("{}"), shortened);
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err.As<HttpPostError>(), nullptr);
  EXPECT_TRUE(result.err.Text().starts_with("unable to do HTTP post to ")) << result.err.Text();
}

TEST_F(HttpPostTest, KeepsConnectionsAliveAcrossCalls) {
  ASSERT_FALSE(HttpPost(peer_.Url("/status/200"), {}, std::nullopt).err);
  ASSERT_FALSE(HttpPost(peer_.Url("/status/200"), {}, std::nullopt).err);
  auto posts = peer_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].remotePort, posts[1].remotePort);
}

TEST_F(HttpPostTest, ConcurrentCallsShareThePoolSafely) {
  constexpr int kThreads = 16;
  constexpr int kCallsEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (HttpPost(peer_.Url("/status/200"), {{"taskuuid", "x"}}, std::string("{}")).err)
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(peer_.Posts().size(), static_cast<std::size_t>(kThreads * kCallsEach));
}

// A peer that sends a 200 status line and then closes in the middle of the body.
TEST(HttpPostCutShort, ABodyCutShortIsLoggedAndTheStatusDecides) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread peer([listener] {
    const int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)::recv(conn, buf, sizeof buf, 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  });

  ndfs::testing::StderrCapture captured;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  PostResult result = HttpPost(url, {}, std::string("{}"));
  peer.join();
  ::close(listener);
  EXPECT_FALSE(result.err) << result.err.Text();
  EXPECT_EQ(result.body, "partial");
  EXPECT_TRUE(captured.WaitFor(url));
}

TEST(CanonicalHeaderKey, UpperCasesTheFirstLetterOfEachWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"taskuuid", "Taskuuid"},   {"TriggerURL", "Triggerurl"}, {"content-type", "Content-Type"},
      {"X-FOO-bar", "X-Foo-Bar"}, {"bad name", "bad name"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace ndfs::http
