// The command API over real HTTP on 127.0.0.1: the engine built by InitRouter, a real
// client, and a recording peer as the callback receiver. The file-system driver is a
// fake (the real ones run juicefs and mount); everything else is the agent's own code.
#include "routes/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "controllers/fake_driver.h"
#include "routes/dispatch.h"
#include "routes/engine.h"
#include "utils/file/health_check.h"
#include "utils/http/delivery.h"
#include "utils/http/http_post.h"
#include "utils/http/recording_peer.h"
#include "utils/json/json_writer.h"
#include "utils/log/log.h"

namespace ndfs::routes {
namespace {

namespace fs = std::filesystem;
using ndfs::testing::FakeDriver;
using ndfs::testing::RawExchange;
using ndfs::testing::RecordingPeer;
using ndfs::testing::StderrCapture;

// The six characters of an asynchronous command's immediate reply.
const std::string kImmediate = R"("\"\"")";
// The exact Content-Type every JSON answer carries, immediate replies and refusals alike; tests
// compare it whole, charset included.
const std::string kJsonType = "application/json; charset=utf-8";
// Shared by Barrier as the number of requests that must meet and by
// ServesManyKeptAliveConnectionsAtOnce as its number of clients, so the barrier can only open if
// both use the same count.
constexpr int kConnections = 64;

// A synchronous test command that answers only once kConnections requests wait in it
// together: a server with a fixed pool of workers would never get there.
struct Barrier {
  std::mutex mu;
  std::condition_variable cv;
  // Never reset: once kConnections requests have met, every later Wait returns true at once, so
  // the barrier serves one meeting per test run.
  int arrived = 0;
  // Each call counts itself in and wakes the waiters, then sleeps until the count reaches
  // kConnections; it returns false if kEventually passes first, and the handler turns that into
  // the reply's success flag.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    // Notifying before waiting lets requests already asleep re-check the count; without it they
    // would sleep on until the timeout even after the last one arrived.
    cv.notify_all();
    return cv.wait_for(lock, ndfs::testing::kEventually,
                       [this] { return arrived >= kConnections; });
  }
};

// State shared by the whole test program, built in RouterEnvironment::SetUp and deleted in
// TearDown; the registered handlers capture nothing and reach it through the global pointer below.
struct World {
  fs::path root;
  // Not owning: ndfs::drivers::fsDriver holds the driver; tests keep this pointer to call FailWith
  // and read Calls.
  FakeDriver* driver = nullptr;
  std::shared_ptr<Engine> engine;
  // Runs ListenAfterBind until TearDown calls Stop on the engine.
  std::thread serving;
  // Chosen by the system, because the engine binds port 0.
  int port = 0;
  // Owned here and deleted in TearDown; each RouterTest clears its recorded posts first.
  RecordingPeer* peer = nullptr;
  Barrier barrier;
  std::mutex pairMu;
  std::condition_variable pairCv;
  // Counts /test/async-pair tasks that have started, so two tasks can tell whether they overlap.
  int pairArrived = 0;  // guarded by pairMu
};
// Null until the environment's SetUp runs; tests outside the fixtures, such as the Serve tests,
// still read world->port from it.
World* world = nullptr;

// Callbacks paced in 10 ms instead of seconds, each try bounded by 2 s.
const ndfs::http::DeliveryTuning kQuickDelivery{std::chrono::milliseconds(10),
                                                ndfs::http::kMaxPendingCallbacks,
                                                {std::chrono::seconds(2), std::chrono::seconds(2)}};

// Registered once below, so one engine, driver, peer and temporary directory serve every test in
// the program.
class RouterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    ndfs::log::SetLevel(ndfs::log::Level::Debug);
    // ConfigureDelivery returns an error value that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(ndfs::http::ConfigureDelivery({}, kQuickDelivery));

    // The process id in the name keeps two test runs on one machine from sharing a directory.
    world->root = fs::temp_directory_path() / ("ndfs-router-" + std::to_string(::getpid()));
    fs::create_directories(world->root / "mnt");
    std::ofstream(world->root / "mnt" / "data") << std::string(64 * 1024, 'x');
    // A one-line mount table that lists the mnt directory as mounted; InitRouter is given this
    // file's path below.
    std::ofstream(world->root / "mtab")
        << "tmpfs " << (world->root / "mnt").string() << " tmpfs rw 0 0\n";
    auto& config = ndfs::config::dfsConfig;
    config.Storage.Directory = world->root.string();
    config.Storage.Driver.MountPoint = "mnt";
    // Both secrets are set so PingEchoesTheConfigurationWithoutSecrets can show they come back
    // blank.
    config.Storage.Driver.Metadata.Password = "meta-secret";
    config.Storage.Backend.SecretKey = "s3-secret";

    auto driver = std::make_unique<FakeDriver>();
    world->driver = driver.get();
    // The global driver takes ownership; world->driver stays valid until TearDown resets fsDriver.
    ndfs::drivers::fsDriver = std::move(driver);

    // The last argument is the async flag: false here, so the reply is the request's answer; "<&>"
    // is the error text the escaping test looks for.
    registerHandler(
        "/test/sync", [](const auto&) { return std::make_unique<ResponseHeader>(true, "<&>"); },
        false);
    // A handler that returns no record; the test expects a reply of success true with an empty
    // error.
    registerHandler(
        "/test/sync-none", [](const auto&) { return nullptr; }, false);
    registerHandler(
        "/test/sync-throw",
        [](const auto&) -> std::unique_ptr<ndfs::objects::Record> {
          throw std::runtime_error("sync boom");
        },
        false);
    // An async handler that throws, so the failure must reach the caller through the callback, not
    // the immediate answer.
    registerHandler(
        "/test/async-throw",
        [](const auto&) -> std::unique_ptr<ndfs::objects::Record> {
          throw std::runtime_error("boom <1>");
        },
        true);
    // The reply's success is whether all kConnections requests met inside the barrier before the
    // timeout.
    registerHandler(
        "/test/barrier",
        [](const auto&) { return std::make_unique<ResponseHeader>(world->barrier.Wait(), ""); },
        false);
    // Answers only once two of its tasks run at the same time.
    registerHandler(
        "/test/async-pair",
        [](const auto&) {
          // Each task counts itself in and waits for a second one; if tasks ran one at a time the
          // first would time out and report false.
          std::unique_lock<std::mutex> lock(world->pairMu);
          ++world->pairArrived;
          world->pairCv.notify_all();
          const bool together = world->pairCv.wait_for(lock, ndfs::testing::kEventually,
                                                       [] { return world->pairArrived >= 2; });
          return std::make_unique<ResponseHeader>(together, "");
        },
        true);
    // Built after the test handlers are registered, so the engine dispatches them alongside the
    // nine commands.
    world->engine = InitRouter({(world->root / "mtab").string(), std::chrono::seconds(10)});
    // Binding separately from listening gives the port before the serving thread starts, so no
    // client can connect too early.
    const ndfs::Result<int> bound = world->engine->Bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok()) << bound.error().Text();
    world->port = *bound;
    ASSERT_GT(world->port, 0);
    world->serving = std::thread([] { world->engine->ListenAfterBind(); });
    world->peer = new RecordingPeer;
  }

  // Stop must come before join: ListenAfterBind only returns once the engine is stopped, and join
  // would wait forever otherwise.
  void TearDown() override {
    world->engine->Stop();
    world->serving.join();
    delete world->peer;
    ndfs::drivers::fsDriver.reset();
    fs::remove_all(world->root);
    delete world;
  }
};

// Holding the result in a namespace-scope constant registers the environment during static
// initialisation, before any test runs; gtest owns and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RouterEnvironment);

// All fields stay empty or zero when no response arrives, so the checks that follow fail too.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string location;
  std::string error;  // X-Ndfs-Error
};

class RouterTest : public ::testing::Test {
 protected:
  // Clears posts left by earlier tests so counts such as those in DeliveryTest see only this
  // test's callbacks.
  void SetUp() override { world->peer->Clear(); }

  RecordingPeer& peer() { return *world->peer; }

  httplib::Headers callbackHeaders(const std::string& peerPath = "/status/200",
                                   const std::string& task = "task-1") {
    return {{"callbackurl", peer().Url(peerPath)}, {"taskuuid", task}};
  }

  // A new client per call means each request travels on its own connection; any method name not
  // listed is sent as POST.
  Answer send(const std::string& method, const std::string& target, const httplib::Headers& headers,
              const std::string& body = "", const std::string& contentType = "application/json") {
    httplib::Client client("127.0.0.1", world->port);
    auto call = [&]() -> httplib::Result {
      if (method == "GET") return client.Get(target.c_str(), headers);
      if (method == "PUT") return client.Put(target.c_str(), headers, body, contentType.c_str());
      if (method == "PATCH")
        return client.Patch(target.c_str(), headers, body, contentType.c_str());
      if (method == "DELETE")
        return client.Delete(target.c_str(), headers, body, contentType.c_str());
      if (method == "OPTIONS") return client.Options(target.c_str(), headers);
      return client.Post(target.c_str(), headers, body, contentType.c_str());
    };
    httplib::Result result = call();
    Answer answer;
    // A missing response is recorded as a failure and an empty Answer returned, so callers need no
    // null check.
    if (!result) {
      ADD_FAILURE() << "no answer for " << method << " " << target;
      return answer;
    }
    answer.status = result->status;
    answer.contentType = result->get_header_value("Content-Type");
    answer.error = result->get_header_value("X-Ndfs-Error");
    answer.body = result->body;
    answer.location = result->get_header_value("Location");
    return answer;
  }

  Answer post(const std::string& target, const httplib::Headers& headers,
              const std::string& body = "{}") {
    return send("POST", target, headers, body);
  }

  // The callback that arrives for `task`, waiting for it with a generous bound.
  RecordingPeer::Post callbackFor(const std::string& task) {
    // Asks the peer for n posts, n growing by one each round, and scans them for the task;
    // callbacks of other tasks arriving first don't end the search, and kEventually bounds it.
    const auto deadline = std::chrono::steady_clock::now() + ndfs::testing::kEventually;
    for (std::size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      for (const auto& p : peer().WaitForPosts(n)) {
        // The header comes back as "Taskuuid" in the peer's recording, whatever case the agent
        // sent.
        if (p.Header("Taskuuid") == task) return p;
      }
    }
    ADD_FAILURE() << "no callback for " << task;
    return {};
  }
};

// For "HTTP/1.1 404 Not Found" characters 9 to 11 are "404"; the size check keeps substr within
// the text, and anything not starting with HTTP/1. gives 0, which no case expects.
int statusOf(const std::string& raw) {
  return raw.size() >= 12 && raw.starts_with("HTTP/1.") ? std::stoi(raw.substr(9, 3)) : 0;
}
// The body is whatever follows the first blank line; with no header end the result is empty.
std::string bodyOf(const std::string& raw) {
  const auto pos = raw.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : raw.substr(pos + 4);
}

// The mount command is async: the caller gets the six-character reply at once and the real result
// arrives at the callback URL.
TEST_F(RouterTest, AnswersAnAsyncCommandAtOnceAndPostsItsReplyToTheCallback) {
  StderrCapture captured;
  Answer answer =
      post("/api/v1/mount", callbackHeaders("/status/200", "mount-1"), R"({"mount_path":"/m"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kImmediate);
  // The size check catches a trailing newline that a looser comparison could let through.
  EXPECT_EQ(answer.body.size(), 6u);
  EXPECT_EQ(answer.contentType, kJsonType);

  RecordingPeer::Post callback = callbackFor("mount-1");
  EXPECT_EQ(callback.path, "/status/200");
  EXPECT_EQ(callback.Header("Triggerurl"), "/api/v1/mount");
  // Unlike the test handlers' replies, the mount reply carries a version field, empty here.
  EXPECT_EQ(callback.body, R"({"version":"","success":true,"error":""})");
  EXPECT_FALSE(callback.HasHeader("Content-Type"));
  EXPECT_TRUE(captured.WaitFor("request url:/api/v1/mount"));
  EXPECT_TRUE(captured.WaitFor("[RECV] /api/v1/mount, body: "));
  EXPECT_TRUE(captured.WaitFor("[HTTP POST][ASYNC REPLY TO /api/v1/mount] " +
                               peer().Url("/status/200") + ", body: "));
}

// Both posts must return at once; each pair task blocks until the other starts, so both callbacks
// say success only if the two run concurrently.
TEST_F(RouterTest, AsyncCommandsRunAtTheSameTime) {
  EXPECT_EQ(post("/api/v1/test/async-pair", callbackHeaders("/status/200", "pair-1")).body,
            kImmediate);
  EXPECT_EQ(post("/api/v1/test/async-pair", callbackHeaders("/status/200", "pair-2")).body,
            kImmediate);
  EXPECT_EQ(callbackFor("pair-1").body, R"({"success":true,"error":""})");
  EXPECT_EQ(callbackFor("pair-2").body, R"({"success":true,"error":""})");
}

// Ping's callback echoes the configuration: the secrets set in SetUp come back blank while plain
// values such as mountPoint stay.
TEST_F(RouterTest, PingEchoesTheConfigurationWithoutSecrets) {
  post("/api/v1/ping", callbackHeaders("/status/200", "ping-1"), "{}");
  nlohmann::json reply = nlohmann::json::parse(callbackFor("ping-1").body);
  EXPECT_TRUE(reply["success"].get<bool>()) << reply;
  EXPECT_TRUE(reply["usedCapacity"].is_number_unsigned());
  EXPECT_EQ(reply["config"]["storage"]["driver"]["Metadata"]["password"], "");
  EXPECT_EQ(reply["config"]["storage"]["backend"]["secretKey"], "");
  EXPECT_EQ(reply["config"]["storage"]["driver"]["mountPoint"], "mnt");
}

// "/api/v1" and "/xyz/v1" are both seven characters, so the prefix is dropped unchecked and the
// rest must match a registered path exactly.
TEST_F(RouterTest, DispatchesOnTheTargetAfterItsFirstSevenCharacters) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // Query strings, a trailing slash, letter case and percent-encoding are not normalised, so each
  // gives 404 "null"; "/api/v1" leaves an empty path, also 404; targets under seven characters,
  // "/" and "/api", get 500 with no body.
  const Case cases[] = {
      {"POST", "/api/v1/ping", 200, R"("\"\"")"},
      {"POST", "/xyz/v1/ping", 200, R"("\"\"")"},
      {"GET", "/api/v1/ping", 200, R"("\"\"")"},
      {"PUT", "/api/v1/connect", 200, R"("\"\"")"},
      {"PATCH", "/api/v1/umount", 200, R"("\"\"")"},
      {"DELETE", "/api/v1/storage/connect", 200, R"("\"\"")"},
      {"OPTIONS", "/api/v1/storage/metadata/restore", 200, R"("\"\"")"},
      {"POST", "/api/v1/ping?x=1", 404, "null"},
      {"POST", "/api/v1/ping/", 404, "null"},
      {"POST", "/api/v1/Ping", 404, "null"},
      {"POST", "/api/v1/%70ing", 404, "null"},
      {"POST", "/api/v1", 404, "null"},
      {"GET", "/api/v1/nope", 404, "null"},
      {"POST", "/swagger/index.html", 404, "null"},
      {"POST", "/", 500, ""},
      {"GET", "/api", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer answer = send(c.method, c.target, callbackHeaders());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // 500 answers carry no JSON body, so their Content-Type is not checked.
    if (c.status != 500) {
      EXPECT_EQ(answer.contentType, kJsonType);
    }
  }
}

// Header names match in any letter case, an empty value counts as missing, and callbackurl is
// checked before taskuuid, so a request with neither reports callbackurl.
TEST_F(RouterTest, AsyncCommandsNeedBothCallbackHeaders) {
  const std::string url = peer().Url("/status/200");
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string error;  // the reason a refusal gives in its X-Ndfs-Error header
  };
  const Case cases[] = {
      {"both", {{"callbackurl", url}, {"taskuuid", "t"}}, 200, ""},
      {"any letter case", {{"CallbackURL", url}, {"TASKUUID", "t"}}, 200, ""},
      {"no callbackurl", {{"taskuuid", "t"}}, 400, "missing header callbackurl"},
      {"empty callbackurl", {{"callbackurl", ""}, {"taskuuid", "t"}}, 400,
       "missing header callbackurl"},
      {"no taskuuid", {{"callbackurl", url}}, 400, "missing header taskuuid"},
      {"empty taskuuid", {{"callbackurl", url}, {"taskuuid", ""}}, 400, "missing header taskuuid"},
      {"neither", {}, 400, "missing header callbackurl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = post("/api/v1/connect", c.headers);
    EXPECT_EQ(answer.status, c.status);
    // Every refusal answers with the JSON literal null and names its reason in X-Ndfs-Error.
    EXPECT_EQ(answer.body, c.status == 200 ? kImmediate : "null");
    EXPECT_EQ(answer.contentType, kJsonType);
    EXPECT_EQ(answer.error, c.error);
  }
}

// The log shows the path after the seven-character prefix is dropped, so "/api/v1/ping?x=1"
// appears as "/ping?x=1".
TEST_F(RouterTest, LogsWhyARequestWasDropped) {
  StderrCapture captured;
  post("/api/v1/ping?x=1", callbackHeaders());
  post("/api/v1/ping", {{"taskuuid", "t"}});
  post("/api/v1/ping", {{"callbackurl", "http://127.0.0.1:1/"}});
  EXPECT_TRUE(captured.WaitFor("request url:/api/v1/ping?x=1"));
  EXPECT_TRUE(captured.WaitFor("no plugin registered the path[/ping?x=1], drop it"));
  EXPECT_TRUE(
      captured.WaitFor("no field 'callbackurl' found in the HTTP header but the plugin registers "
                       "the path[/ping] as an async command"));
  EXPECT_TRUE(
      captured.WaitFor("no field 'taskuuid' found in the HTTP header but the plugin registers the "
                       "path[/ping] as an async command"));
}

TEST_F(RouterTest, SynchronousRepliesAreJsonTextInsideAJsonString) {
  Answer answer = post("/api/v1/test/sync", {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, kJsonType);
  EXPECT_EQ(answer.body, ndfs::json::Quote(R"({"success":true,"error":"\u003c\u0026\u003e"})"));

  answer = post("/api/v1/test/sync-none", {});
  // A handler that returns null still produces a reply with success true and an empty error.
  EXPECT_EQ(answer.body, R"("{\"success\":true,\"error\":\"\"}")");
}

// A throwing synchronous handler gives 500 with an empty body and its message in the log, and the
// next request is served normally.
TEST_F(RouterTest, CrashRecoveryAnswers500AndTheServerGoesOn) {
  StderrCapture captured;
  Answer answer = post("/api/v1/test/sync-throw", {});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(captured.WaitFor("sync boom"));
  EXPECT_EQ(post("/api/v1/test/sync", {}).status, 200);
}

// The immediate answer is the usual one even though the handler throws; the exception text goes to
// the callback with success false and HTML-safe escapes.
TEST_F(RouterTest, AFailingAsyncHandlerIsReportedThroughItsCallback) {
  StderrCapture captured;
  Answer answer = post("/api/v1/test/async-throw", callbackHeaders("/status/200", "throw-1"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kImmediate);
  EXPECT_EQ(callbackFor("throw-1").body, R"({"success":false,"error":"boom \u003c1\u003e"})");
  EXPECT_TRUE(captured.WaitFor("boom"));
  EXPECT_TRUE(captured.WaitFor("command[path:/test/async-throw] failed"));
}

TEST_F(RouterTest, CallbackBodiesUseHtmlSafeEscapes) {
  world->driver->FailWith(ndfs::NewError("<b>juicefs</b> & \xe2\x80\xa8 \xff"));
  post("/api/v1/mount", callbackHeaders("/status/200", "escape-1"), R"({"mount_path":"/m"})");
  const std::string body = callbackFor("escape-1").body;
  // Cleared right after the callback is read so later mounts in other tests succeed.
  world->driver->FailWith({});
  EXPECT_EQ(
      body,
      R"({"version":"","success":false,"error":"\u003cb\u003ejuicefs\u003c/b\u003e \u0026 \u2028 \ufffd"})");
}

// Each malformed body still gets the immediate 200; the reason arrives in the callback, and the
// driver call count shows no command reached the driver.
TEST_F(RouterTest, BadBodiesAreAnsweredThroughTheCallback) {
  struct Case {
    const char* task;
    const char* target;
    std::string body;
    const char* errorStart;
  };
  const Case cases[] = {
      {"bad-1", "/api/v1/mount", "{", "bind request body failed: unexpected EOF"},
      {"bad-2", "/api/v1/mount", "{\"mount_path\":\"/a\xc3\x28\"}", "bind request body failed: "},
      {"bad-3", "/api/v1/setQuota", R"({"mount_path":"/a","capacity":10})",
       "bind request body failed: json: "},
      {"bad-4", "/api/v1/mount", R"({"mount_path":"/a","ctx":{"deadline":1}})",
       "bind request body failed: json: "},
      {"bad-5", "/api/v1/mount", "", "bind request body failed: EOF"},
      {"bad-6", "/api/v1/mount", R"({"mount_path":"-o"})",
       R"(invalid mount_path "-o": must not begin with "-")"},
      {"bad-7", "/api/v1/ping", "[", "bind request body failed: "},
  };
  // Taken before the cases and compared after, so any driver call during a bad request fails the
  // test.
  const auto callsBefore = world->driver->Calls().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(post(c.target, callbackHeaders("/status/200", c.task), c.body).status, 200);
    const std::string body = callbackFor(c.task).body;
    // Parsing proves the callback is valid JSON even when the request, as in bad-2, held invalid
    // UTF-8.
    nlohmann::json reply = nlohmann::json::parse(body);  // valid JSON, even from invalid UTF-8
    EXPECT_FALSE(reply["success"].get<bool>());
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.errorStart)) << body;
  }
  EXPECT_EQ(world->driver->Calls().size(), callsBefore);
}

// An oversized body is refused with 413 and "null" before any handler runs, so no callback is ever
// sent for it.
TEST_F(RouterTest, RefusesBodiesOverOneMebibyteBeforeAnyHandler) {
  StderrCapture captured;
  const std::string tooLarge(kMaxRequestBodyBytes + 1, ' ');
  Answer answer = post("/api/v1/mount", callbackHeaders("/status/200", "large-1"), tooLarge);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "null");
  EXPECT_EQ(answer.contentType, kJsonType);

  // The same without a length: chunks that add up to more than the limit.
  std::string chunked =
      "POST /api/v1/mount HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
      "chunked\r\n"
      "Content-Type: application/json\r\ncallbackurl: " +
      peer().Url("/status/200") + "\r\ntaskuuid: large-2\r\n\r\n";
  const std::string chunk(64 * 1024, ' ');
  // The loop appends 64 KiB chunks while sent is at most the limit, so the total always passes it;
  // with a 1 MiB limit that is 17 chunks, 1088 KiB.
  for (std::size_t sent = 0; sent <= kMaxRequestBodyBytes; sent += chunk.size()) {
    // The chunk size is written in hex: 65536 bytes becomes "10000".
    chunked += fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  }
  // The zero-length chunk ends a chunked body.
  chunked += "0\r\n\r\n";
  const std::string raw = RawExchange(world->port, chunked);
  EXPECT_EQ(statusOf(raw), 413);
  EXPECT_EQ(bodyOf(raw), "null");

  // A body of exactly the limit is taken: white space around an object.
  std::string atLimit(kMaxRequestBodyBytes, ' ');
  const std::string object = R"({"mount_path":"/big"})";
  atLimit.replace(0, object.size(), object);
  EXPECT_EQ(post("/api/v1/mount", callbackHeaders("/status/200", "large-3"), atLimit).status, 200);
  EXPECT_EQ(callbackFor("large-3").body, R"({"version":"","success":true,"error":""})");

  // Neither refused request produced a callback.
  for (const auto& p : peer().Posts()) {
    EXPECT_NE(p.Header("Taskuuid"), "large-1");
    EXPECT_NE(p.Header("Taskuuid"), "large-2");
  }
}

// The client stops sending in the middle of the body: the command sees a body that
// could not be read, delivers that failure, and the request is answered as not found.
TEST_F(RouterTest, ABodyCutShortIsDeliveredAsAFailureAndAnsweredNotFound) {
  // Content-Length promises 100 bytes but only the first thirteen are sent; the callback reports
  // unexpected EOF and the HTTP answer is 404 "404 page not found".
  StderrCapture captured;
  const std::string request =
      "POST /api/v1/mount HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
      "100\r\n"
      "Connection: close\r\ncallbackurl: " +
      peer().Url("/status/200") + "\r\ntaskuuid: cut-1\r\n\r\n{\"mount_path\"";
  // A raw socket lets the request declare more bytes than it sends, which an HTTP client library
  // would not do.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(world->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  // With the write side shut down the server sees end of stream; the 30-second receive timeout
  // bounds the read loop below if no answer or close ever comes.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw;
  char buf[4096];
  // Reads until the server closes, an error occurs or the timeout ends recv.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  EXPECT_EQ(callbackFor("cut-1").body, R"({"success":false,"error":"unexpected EOF"})");
  EXPECT_EQ(statusOf(raw), 404);
  EXPECT_EQ(bodyOf(raw), "404 page not found");
  EXPECT_TRUE(
      captured.WaitFor("unable to dump the http request[url:/api/v1/mount], unexpected EOF"));
}

// Each raw request gets the listed status, and the final synchronous request shows the server
// still answers afterwards.
TEST_F(RouterTest, OddRequestsNeverEndTheProcess) {
  const std::string callback =
      "callbackurl: " + peer().Url("/status/200") + "\r\ntaskuuid: odd\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    int status;
  };
  // "*" and "/" are under seven characters, so 500; unknown method tokens are dispatched like
  // POST; an unknown HTTP version is 400; an unreadable chunk size "zz" is treated like a cut
  // body, 404.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500},
      {"HEAD /api/v1/nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"TRACE /api/v1/connect HTTP/1.1\r\n" + callback + "\r\n", 200},
      // Any method token reaches the dispatcher; an unknown HTTP version does not.
      {"BREW /api/v1/connect HTTP/1.1\r\n" + callback + "\r\n", 200},
      {"BREW /api/v1/nope HTTP/1.1\r\n" + callback + "\r\n", 404},
      {"POST /api/v1/connect HTTP/7.0\r\n" + callback + "\r\n", 400},
      // No length and no chunks: no body, answered at once.
      {"POST /api/v1/connect HTTP/1.1\r\n" + callback + "\r\n", 200},
      {"POST /api/v1/connect HTTP/1.1\r\nContent-Length: 5\r\n" + callback + "\r\nhello", 200},
      // Broken chunks are a body that cannot be read.
      {"POST /api/v1/connect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + callback + "\r\nzz\r\n",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(statusOf(RawExchange(world->port, c.request)), c.status);
  }
  EXPECT_EQ(post("/api/v1/test/sync", {}).status, 200);
}

// /swagger redirects to /swagger/, the page is served to GET only, and an unknown document gives a
// plain-text 404 rather than "null".
TEST_F(RouterTest, ServesTheApiDocumentOnlyForGet) {
  Answer redirect = send("GET", "/swagger", {});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.location, "/swagger/");
  Answer page = send("GET", "/swagger/index.html", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body, "null");
  EXPECT_EQ(send("POST", "/swagger/index.html", {}).body, "null");
  Answer missing = send("GET", "/swagger/nothing-here", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "Not Found");
}

// The access log goes to standard output, file descriptor 1, one line per request, written after
// the answer is sent.
TEST_F(RouterTest, WritesOneAccessLineForEachRequest) {
  StderrCapture stdoutCaptured(1);
  post("/api/v1/nope-for-the-log", {});
  // The line is written once the answer has gone out.
  EXPECT_TRUE(stdoutCaptured.WaitFor("\"/api/v1/nope-for-the-log\"\n"));
  const std::string text = stdoutCaptured.Text();
  const auto pos = text.find("\"/api/v1/nope-for-the-log\"");
  ASSERT_NE(pos, std::string::npos) << text;
  // The line runs from just after the previous newline to the next one; if there is no earlier
  // newline, rfind gives npos and npos + 1 wraps to 0, the start of the text.
  const std::string line =
      text.substr(text.rfind('\n', pos) + 1, text.find('\n', pos) - text.rfind('\n', pos) - 1);
  EXPECT_NE(line.find("| 404 |"), std::string::npos) << line;
  EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
  EXPECT_NE(line.find("POST"), std::string::npos) << line;
}

// Each client's first request blocks in the barrier until all 64 are inside, which needs 64
// requests handled at once; the 60-second read timeout outlasts that wait.
TEST_F(RouterTest, ServesManyKeptAliveConnectionsAtOnce) {
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", world->port));
    clients.back()->set_keep_alive(true);
    clients.back()->set_read_timeout(std::chrono::seconds(60));
  }
  std::vector<int> statuses(kConnections, 0);
  std::vector<std::string> bodies(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      // The body is kept only for a response that arrived; a missing one leaves it empty and fails
      // the check below.
      auto first = clients[i]->Post("/api/v1/test/barrier", "{}", "application/json");
      if (first) bodies[i] = first->body;
      // The same connection carries a second request.
      auto second = clients[i]->Post("/api/v1/test/sync", "{}", "application/json");
      statuses[i] = second ? second->status : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(bodies[i], R"("{\"success\":true,\"error\":\"\"}")") << i;
    EXPECT_EQ(statuses[i], 200) << i;
  }
  clients.clear();
}

// Caller authentication on the shared engine; every test puts the settings back.
class SecurityTest : public RouterTest {
 protected:
  // A default Configuration turns authentication off again, so later tests on the shared engine
  // need no token.
  void TearDown() override {
    EXPECT_FALSE(ConfigureSecurity(*world->engine, ndfs::config::Configuration{}));
  }

  // files_ gives each token file its own name; the mode is set after writing so the file is still
  // writable while it is written.
  std::string tokenFile(const std::string& text, fs::perms mode) {
    const fs::path path = world->root / ("token-" + std::to_string(files_++));
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path.string();
  }

  static ndfs::config::Configuration settings(const std::string& tokenPath,
                                              const std::string& cert = "",
                                              const std::string& key = "",
                                              const std::string& ca = "") {
    ndfs::config::Configuration config;
    config.Security.TokenFile = tokenPath;
    config.Security.TlsCertFile = cert;
    config.Security.TlsKeyFile = key;
    config.Security.ClientCAFile = ca;
    return config;
  }

  ndfs::Error configure(const std::string& tokenPath, const std::string& cert = "",
                        const std::string& key = "", const std::string& ca = "") {
    return ConfigureSecurity(*world->engine, settings(tokenPath, cert, key, ca));
  }

  int files_ = 0;
};

TEST_F(SecurityTest, EveryRequestNeedsTheBearerToken) {
  const std::string token = "t0ken-of-the-agent";
  // The file holds the token plus a newline, yet the bare token is accepted, so surrounding white
  // space is not part of the token.
  ASSERT_FALSE(configure(tokenFile(token + "\n", fs::perms::owner_read)));
  StderrCapture captured;
  struct Case {
    const char* name;
    std::string authorization;  // none when empty
    int status;
  };
  // The token must match exactly, a prefix or a suffix fails, the scheme must be Bearer, and the
  // scheme's letter case does not matter.
  const Case cases[] = {
      {"no header", "", 401},
      {"wrong token", "Bearer guessed-secret", 401},
      {"token with a suffix", "Bearer " + token + "x", 401},
      {"token cut short", "Bearer " + token.substr(1), 401},
      {"other scheme", "Basic " + token, 401},
      {"scheme only", "Bearer", 401},
      {"right token", "Bearer " + token, 200},
      {"scheme in another case", "bearer " + token, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = callbackHeaders("/status/200", "auth");
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    Answer answer = post("/api/v1/connect", headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.status == 200 ? kImmediate : "null");
    EXPECT_EQ(answer.contentType, kJsonType);
  }
  // The document routes are behind the token too.
  EXPECT_EQ(send("GET", "/swagger/index.html", {}).status, 401);
  EXPECT_EQ(send("GET", "/swagger/index.html", {{"Authorization", "Bearer " + token}}).status,
            200);

  EXPECT_TRUE(captured.WaitFor("request POST /api/v1/connect from 127.0.0.1 refused: no valid "
                               "bearer token"));
  // The refusal log must contain neither the guessed value nor the real token.
  EXPECT_EQ(captured.Text().find("guessed-secret"), std::string::npos);
  EXPECT_EQ(captured.Text().find(token), std::string::npos);
}

// Another endpoint of the agent (the metrics page) admits the API's callers only: the
// same token when the API wants one, anyone when it does not.
TEST_F(SecurityTest, GuardedEngineWantsTheCommandApisToken) {
  // The first round runs with the defaults SecurityTest restores, no token; the second configures
  // one, and the new engine follows whichever is set.
  const std::string token = "t0ken-of-the-agent";
  for (const bool withToken : {false, true}) {
    SCOPED_TRACE(withToken ? "token" : "no token");
    if (withToken) {
      ASSERT_FALSE(configure(tokenFile(token + "\n", fs::perms::owner_read)));
    }
    auto engine = NewGuardedEngine([](Request, Responder respond) {
      Reply page;
      page.body = "page";
      respond(std::move(page));
    });
    ASSERT_TRUE(engine) << engine.error().Text();
    const ndfs::Result<int> port = (*engine)->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    // ListenAfterBind returns a falsy error once Stop ends serving normally.
    std::thread serving([&] { EXPECT_FALSE((*engine)->ListenAfterBind()); });
    httplib::Client client("127.0.0.1", *port);
    const auto bare = client.Get("/metrics");
    const auto wrong = client.Get("/metrics", {{"Authorization", "Bearer guessed"}});
    const auto right = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
    (*engine)->Stop();
    serving.join();
    // Responses are checked only after the serving thread has joined, so a failed assertion cannot
    // leave the thread running.
    ASSERT_TRUE(bare && wrong && right);
    EXPECT_EQ(bare->status, withToken ? 401 : 200);
    EXPECT_EQ(wrong->status, withToken ? 401 : 200);
    EXPECT_EQ(right->status, 200);
    EXPECT_EQ(right->body, "page");
    if (withToken) {
      EXPECT_EQ(bare->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
}

// Each bad setting is refused with a message naming the setting and the cause; CheckSecurity and
// ConfigureSecurity must give the same text.
TEST_F(SecurityTest, RefusesSettingsItCannotUseSafely) {
  const std::string missing = (world->root / "no-such-token").string();
  const std::string group = tokenFile("t", fs::perms::owner_read | fs::perms::group_read);
  const std::string others = tokenFile("t", fs::perms::owner_read | fs::perms::others_read);
  const std::string empty = tokenFile("", fs::perms::owner_read);
  const std::string blank = tokenFile(" \n\n", fs::perms::owner_read);
  struct Case {
    std::string token, cert, key, ca;
    std::string error;
  };
  const Case cases[] = {
      {missing, "", "", "", "security.tokenFile " + missing + ": No such file or directory"},
      {group, "", "", "",
       "security.tokenFile " + group +
           ": open to group or others (mode 0440): allow its owner only (chmod 600)"},
      {others, "", "", "",
       "security.tokenFile " + others +
           ": open to group or others (mode 0404): allow its owner only (chmod 600)"},
      {empty, "", "", "", "security.tokenFile " + empty + ": holds no token"},
      {blank, "", "", "", "security.tokenFile " + blank + ": holds no token"},
      {world->root.string(), "", "", "",
       "security.tokenFile " + world->root.string() + ": not a regular file"},
      {"", "cert.pem", "", "", "security.tlsCertFile and security.tlsKeyFile must be set together"},
      {"", "", "key.pem", "", "security.tlsCertFile and security.tlsKeyFile must be set together"},
      {"", "", "", "ca.pem",
       "security.clientCAFile needs security.tlsCertFile and security.tlsKeyFile"},
      {"", missing, missing, "", "tls certificate " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The configuration check finds what start-up would refuse, and changes nothing.
    EXPECT_EQ(CheckSecurity(settings(c.token, c.cert, c.key, c.ca)).Text(), c.error);
    EXPECT_EQ(configure(c.token, c.cert, c.key, c.ca).Text(), c.error);
  }
}

// InitRouter already registered /ping in the environment, so registering it again throws
// ndfs::Abort with this message.
TEST(RegisterHandler, RefusesADuplicatePath) {
  try {
    registerHandler(
        "/ping", [](const auto&) { return nullptr; }, true);
    FAIL() << "no abort";
  } catch (const ndfs::Abort& e) {
    EXPECT_STREQ(e.what(), "duplicate handler for the path[/ping]");
  }
}

// Each of the nine command paths is in commandHandlers, marked async, with its stored path equal
// to its key.
TEST(RegisterHandler, RegistersTheNineCommandsAsAsync) {
  for (const char* path : {"/ping", "/connect", "/clone", "/storage/connect", "/mount", "/umount",
                           "/setQuota", "/storage/metadata/backup", "/storage/metadata/restore"}) {
    auto it = commandHandlers.find(path);
    ASSERT_NE(it, commandHandlers.end()) << path;
    EXPECT_TRUE(it->second.async) << path;
    EXPECT_EQ(it->second.path, path);
  }
}

// "8866" has no colon, ":http" names its port, 70000 is above 65535, and world->port is still held
// by the shared engine.
TEST(Serve, ReportsAddressesItCannotListenOn) {
  Engine engine([](Request, Responder respond) { respond(Reply{}); });
  const std::pair<std::string, std::string> cases[] = {
      {"8866", "listen tcp: address 8866: missing port in address"},
      {":http", "listen tcp: address :http: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:" + std::to_string(world->port),
       "listen tcp 127.0.0.1:" + std::to_string(world->port) + ": Address already in use"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(Serve(engine, addr).Text(), want) << addr;
}

TEST(Serve, WarnsWhenAnyCallerOnTheNetworkIsAccepted) {
  const std::string warning = "accepts any caller: set security.tokenFile or security.clientCAFile";
  struct Case {
    std::string addr;
    bool warns;
  };
  const Case cases[] = {
      {":0", true},
      {"0.0.0.0:0", true},
      {"127.0.0.1:0", false},
      {"[::1]:0", false},
      {"localhost:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    StderrCapture captured;
    Engine engine([](Request, Responder respond) { respond(Reply{}); });
    engine.Stop();  // serving then ends at once
    Serve(engine, c.addr);
    EXPECT_EQ(captured.Count(warning), c.warns ? 1u : 0u) << captured.Text();
  }
}

// Delivery is called directly: it returns once the reply is delivered or given up.
class DeliveryTest : public RouterTest {
 protected:
  // The trigger URL keeps its query string, and the header names are in mixed case to show they
  // are matched in any case.
  ndfs::objects::AgentRequest requestFor(const std::string& peerPath, const std::string& task) {
    ndfs::objects::AgentRequest r;
    r.method = "POST";
    r.url = "/api/v1/mount?x=1";
    r.headers = {{"CallbackUrl", peer().Url(peerPath)}, {"TaskUUID", task}};
    return r;
  }
  // Waits (bounded) until every callback handed over is delivered or given up.
  static void drain() {
    // Drain returns true only if every pending callback finished before the deadline.
    ASSERT_TRUE(ndfs::http::Drain(std::chrono::steady_clock::now() + ndfs::testing::kEventually));
  }
};

// A 404 from the peer ends delivery after one post and logs no failure.
TEST_F(DeliveryTest, ANotFoundAnswerCountsAsDelivered) {
  StderrCapture captured;
  postAsyncReply(ResponseHeader(true, ""), requestFor("/status/404", "d-404"));
  drain();
  EXPECT_EQ(peer().Posts().size(), 1u);
  EXPECT_EQ(captured.Count("unable to post to the URL"), 0u);
}

// A 500 from the peer is retried until three posts are made, each identical, and then one line
// logs the URL and status.
TEST_F(DeliveryTest, FailedDeliveriesAreTriedThreeTimesThenLogged) {
  StderrCapture captured;
  postAsyncReply(ResponseHeader(true, ""), requestFor("/status/500", "d-500"));
  drain();
  const auto posts = peer().Posts();
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.Header("Taskuuid"), "d-500");
    EXPECT_EQ(p.Header("Triggerurl"), "/api/v1/mount?x=1");
    EXPECT_EQ(p.body, R"({"success":true,"error":""})");
  }
  EXPECT_TRUE(captured.WaitFor("unable to post to the URL[" + peer().Url("/status/500") +
                               "], 500 Internal Server Error, answer 500"));
}

// The total timeout is cut to 300 ms so three unanswered tries end quickly; the quick tuning is
// configured again afterwards for later tests.
TEST_F(DeliveryTest, APeerThatNeverAnswersIsGivenUpAfterTheTimeouts) {
  StderrCapture captured;
  ndfs::http::DeliveryTuning impatient = kQuickDelivery;
  impatient.timeouts.total = std::chrono::milliseconds(300);
  ASSERT_FALSE(ndfs::http::ConfigureDelivery({}, impatient));
  postAsyncReply(ResponseHeader(true, ""), requestFor("/hang", "d-hang"));
  drain();
  ASSERT_FALSE(ndfs::http::ConfigureDelivery({}, kQuickDelivery));
  EXPECT_EQ(peer().Posts().size(), 3u);
  EXPECT_TRUE(captured.WaitFor("unable to do HTTP post to " + peer().Url("/hang")));
}

}  // namespace
}  // namespace ndfs::routes
