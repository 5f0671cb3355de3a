// The dispatcher without the HTTP engine: requests are handed to dispatchCommand as the
// engine hands them over, and replies are delivered to a recording peer on 127.0.0.1.
// Covers the bounded command pool, what a command's task keeps of its request, and
// what reaches the log line of a received command.
#include "routes/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "objects/messages.h"
#include "utils/http/delivery.h"
#include "utils/http/http_post.h"
#include "utils/http/recording_peer.h"
#include "utils/log/log.h"
#include "utils/threads/worker_pool.h"

namespace ndfs::routes {
namespace {

using namespace std::chrono_literals;
using ndfs::objects::AgentRequest;
using ndfs::testing::kEventually;
using ndfs::testing::RecordingPeer;

const std::string kImmediate = R"("\"\"")";

// Holds the commands that enter it until Open.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, kEventually, [this] { return open; });
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kEventually, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// What the handlers saw of their requests.
struct Seen {
  std::mutex mu;
  std::vector<AgentRequest> requests;  // guarded by mu
  void Add(const AgentRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
  }
  AgentRequest Last() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.empty() ? AgentRequest() : requests.back();
  }
};

struct World {
  std::string logDir;
  std::string logPath;
  RecordingPeer* peer = nullptr;
  Gate* gate = nullptr;
  Seen seen;
};
World* world = nullptr;

class DispatchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    std::string dir = (std::filesystem::temp_directory_path() / "ndfs-dispatch-XXXXXX").string();
    world->logDir = ::mkdtemp(dir.data());
    world->logPath = world->logDir + "/ndfs.log";
    ASSERT_FALSE(ndfs::log::InitLog(world->logPath));
    ndfs::http::DeliveryTuning tuning;
    tuning.timeouts = {2s, 2s};
    ASSERT_FALSE(ndfs::http::ConfigureDelivery({}, tuning));
    world->peer = new RecordingPeer;

    registerHandler(
        "/test/gated",
        [](const AgentRequest& r) {
          world->seen.Add(r);
          if (world->gate != nullptr) world->gate->Enter();
          return nullptr;
        },
        true);
    registerHandler(
        "/test/ack",
        [](const AgentRequest& r) {
          world->seen.Add(r);
          return nullptr;
        },
        true, HandlerKind::kAcknowledge);
    // Its reply, also one made by a stop, has the form of a mount's.
    registerHandler(
        "/test/stoppable",
        [](const AgentRequest& r) -> std::unique_ptr<ndfs::objects::Record> {
          world->seen.Add(r);
          if (world->gate != nullptr) world->gate->Enter();
          auto rsp = std::make_unique<ndfs::objects::MountRsp>();
          rsp->Success = true;
          return rsp;
        },
        true, HandlerKind::kBlocking, [](std::string error) {
          auto rsp = std::make_unique<ndfs::objects::MountRsp>();
          rsp->Error = std::move(error);
          return rsp;
        });
    registerHandler(
        "/test/throws",
        [](const AgentRequest&) -> std::unique_ptr<ndfs::objects::Record> {
          throw std::runtime_error("broken\n2099-01-01 00:00:00 ERROR forged");
        },
        true);
  }
  void TearDown() override {
    delete world->peer;
    std::filesystem::remove_all(world->logDir);
    delete world;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

std::string logText() {
  std::ifstream in(world->logPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether some log line begins with `text`: a caller's text must never start a line.
bool someLineStartsWith(const std::string& text) {
  std::istringstream lines(logText());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(text)) return true;
  }
  return false;
}

// The log lines that contain `needle`.
std::vector<std::string> logLines(const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream text(logText());
  for (std::string line; std::getline(text, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

IncomingRequest command(const std::string& path, const std::string& task,
                        const std::string& body = "{}",
                        const std::string& callbackUrl = world->peer->Url("/status/200")) {
  IncomingRequest incoming;
  incoming.request.method = "POST";
  incoming.request.url = "/api/v1" + path;
  incoming.request.headers = {{"Content-Type", "application/json"},
                              {"callbackurl", callbackUrl},
                              {"taskuuid", task},
                              {"X-Other", "kept only for handlers that read"}};
  incoming.request.body = body;
  return incoming;
}

HttpReply dispatch(const IncomingRequest& incoming,
                   ndfs::threads::WorkerPool& pool = CommandPool()) {
  HttpReply reply;
  dispatchCommand(incoming, reply, pool);
  return reply;
}

// The callback that arrives for `task`, waiting for it with a generous bound.
std::optional<RecordingPeer::Post> callbackFor(const std::string& task) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  for (std::size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
    for (const auto& p : world->peer->WaitForPosts(n)) {
      if (p.Header("Taskuuid") == task) return p;
    }
  }
  return std::nullopt;
}

// A small pool for one test, idle before it goes.
class ScopedPool {
 public:
  ScopedPool(std::size_t workers, std::size_t queued,
             ndfs::threads::WorkerPool::ThreadStarter starter = nullptr)
      : pool_("command", workers, queued, 60s, std::move(starter)) {}
  ~ScopedPool() { pool_.WaitIdle(std::chrono::steady_clock::now() + kEventually); }
  ndfs::threads::WorkerPool& pool() { return pool_; }

 private:
  ndfs::threads::WorkerPool pool_;
};

TEST(CommandPool, AFullPoolAnswers503WithNullAndEveryAcceptedCommandIsDelivered) {
  Gate gate;
  world->gate = &gate;
  ScopedPool scoped(2, 3);
  // Two commands run, three wait; the sixth finds no room.
  for (int i = 0; i < 5; ++i) {
    const HttpReply reply =
        dispatch(command("/test/gated", "full-" + std::to_string(i)), scoped.pool());
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.body, kImmediate) << i;
  }
  ASSERT_TRUE(gate.WaitInside(2));
  const HttpReply refused = dispatch(command("/test/gated", "refused"), scoped.pool());
  EXPECT_TRUE(refused.written);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "null");
  EXPECT_EQ(refused.contentType, kJsonContentType);
  // A command that only acknowledges needs no worker.
  EXPECT_EQ(dispatch(command("/test/ack", "ack-while-full"), scoped.pool()).status, 200);
  EXPECT_EQ(logLines("WARNING unable to start the task of command[path:/test/gated]: all 2 "
                     "workers are busy and 3 tasks are waiting")
                .size(),
            1u)
      << logText();

  gate.Open();
  for (int i = 0; i < 5; ++i) {
    const auto post = callbackFor("full-" + std::to_string(i));
    ASSERT_TRUE(post) << i;
    EXPECT_EQ(post->body, R"({"success":true,"error":""})");
  }
  ASSERT_TRUE(scoped.pool().WaitIdle(std::chrono::steady_clock::now() + kEventually));
  world->gate = nullptr;
  // Room again once the burst is over.
  EXPECT_EQ(dispatch(command("/test/gated", "after-full"), scoped.pool()).status, 200);
  EXPECT_TRUE(callbackFor("after-full"));
  for (const auto& p : world->peer->Posts()) EXPECT_NE(p.Header("Taskuuid"), "refused");
}

TEST(CommandPool, AWorkerThatCannotStartAnswers503) {
  ScopedPool scoped(2, 2, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const HttpReply reply = dispatch(command("/test/gated", "nothread-1"), scoped.pool());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "null");
  EXPECT_FALSE(logLines("unable to start the task of command[path:/test/gated]: unable to start "
                        "a worker: ")
                   .empty())
      << logText();
}

TEST(CommandPool, AFailingCommandIsReportedAndTheNextOneRuns) {
  EXPECT_EQ(dispatch(command("/test/throws", "throws-1")).status, 200);
  const auto post = callbackFor("throws-1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body,
            R"({"success":false,"error":"broken\n2099-01-01 00:00:00 ERROR forged"})");
  // The failure is logged on one line with the caller's text escaped, the command, the
  // stack and the task id; so are the command's arrival and every line in between.
  const auto failed = logLines("WARNING broken\\n2099-01-01 00:00:00 ERROR forged | "
                               "command[path:/test/throws] failed | ");
  ASSERT_EQ(failed.size(), 1u) << logText();
  EXPECT_TRUE(failed[0].ends_with(R"( {"taskuuid":"throws-1"})")) << failed[0];
  const auto task = logLines(R"({"taskuuid":"throws-1"})");
  ASSERT_GE(task.size(), 2u) << logText();
  EXPECT_NE(task[0].find(" INFO request url:/api/v1/test/throws {"), std::string::npos) << task[0];
  EXPECT_FALSE(someLineStartsWith("2099-01-01"));
  EXPECT_FALSE(someLineStartsWith("\t"));
  EXPECT_EQ(dispatch(command("/test/gated", "after-throw")).status, 200);
  EXPECT_TRUE(callbackFor("after-throw"));
}

TEST(CommandSnapshot, AcknowledgingCommandsGetNoBodyAndBlockingOnesGetTheRequest) {
  EXPECT_EQ(dispatch(command("/test/ack", "ack-1", R"({"big":"body"})")).status, 200);
  ASSERT_TRUE(callbackFor("ack-1"));
  AgentRequest acked = world->seen.Last();
  EXPECT_EQ(acked.body, "");
  EXPECT_EQ(acked.url, "/api/v1/test/ack");
  EXPECT_EQ(acked.Header("taskuuid"), "ack-1");
  EXPECT_EQ(acked.Header("X-Other"), "");

  EXPECT_EQ(dispatch(command("/test/gated", "block-1", R"({"mount_path":"/m"})")).status, 200);
  ASSERT_TRUE(callbackFor("block-1"));
  AgentRequest blocking = world->seen.Last();
  EXPECT_EQ(blocking.body, R"({"mount_path":"/m"})");
  EXPECT_EQ(blocking.Header("Content-Type"), "application/json");
  EXPECT_EQ(blocking.Header("X-Other"), "kept only for handlers that read");
}

TEST(ReceivedLine, BoundsTheBodyAndEscapesEveryRequestValue) {
  struct Case {
    const char* task;
    std::string body;
    std::string want;  // what follows "[RECV] /api/v1/test/ack, body: " on the line
  };
  const std::string large(1 << 20, 'x');
  const Case cases[] = {
      {"recv-small", R"({"a":1})", R"({"a":1} {)"},
      {"recv-forged", "{}\n2099-01-01 00:00:00 ERROR forged",
       "{}\\n2099-01-01 00:00:00 ERROR forged {"},
      {"recv-large", large, std::string(4096, 'x') + "... (1048576 bytes in all) {"},
      {"recv-4k", std::string(4096, 'y'), std::string(4096, 'y') + " {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    ASSERT_EQ(dispatch(command("/test/ack", c.task, c.body)).status, 200);
    std::vector<std::string> lines;
    for (const std::string& line : logLines("\"taskuuid\":\"" + std::string(c.task) + "\"")) {
      if (line.find("[RECV]") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << logText().substr(0, 2000);
    const std::string prefix = "DEBUG [RECV] /api/v1/test/ack, body: ";
    const auto at = lines[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(at + prefix.size(), c.want.size()), c.want);
    ASSERT_TRUE(callbackFor(c.task));
  }
  EXPECT_FALSE(someLineStartsWith("2099-01-01"));

  // Values the engine would already refuse are escaped all the same when they get here.
  IncomingRequest odd =
      command("/test/ack\x1b[2J", "recv-odd", "{}", "http://user:secret@127.0.0.1:1/cb");
  EXPECT_EQ(dispatch(odd).status, 404);
  EXPECT_EQ(logLines("request url:/api/v1/test/ack\\x1b[2J").size(), 1u) << logText();
  EXPECT_EQ(logLines("no plugin registered the path[/test/ack\\x1b[2J], drop it").size(), 1u);

  IncomingRequest masked = command("/test/ack", "recv-masked", "{}",
                                   "http://user:secret@127.0.0.1:1/cb");
  ASSERT_EQ(dispatch(masked).status, 200);
  const auto lines = logLines("[RECV]");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(logLines("\"callbackurl\":\"http://***@127.0.0.1:1/cb\"").size(), 0u) << logText();
  EXPECT_EQ(logLines("[RECV] /api/v1/test/ack, body: {} {\"callbackurl\":\"http://user:").size(),
            0u);
}

// How often the handlers have seen `task`.
int timesSeen(const std::string& task) {
  std::lock_guard<std::mutex> lock(world->seen.mu);
  return static_cast<int>(std::count_if(world->seen.requests.begin(), world->seen.requests.end(),
                                        [&](const AgentRequest& r) {
                                          return r.Header("taskuuid") == task;
                                        }));
}

// At its deadline a stop answers every command still running or queued, in the form of
// its own reply; the queued ones never run, and the running one's own reply, which comes
// later, is not sent.
TEST(Stop, AnswersEveryCommandLeftAtTheDeadlineInItsReplysForm) {
  Gate gate;
  world->gate = &gate;
  ScopedPool scoped(1, 2);
  for (const char* task : {"stop-running", "stop-queued-1", "stop-queued-2"}) {
    ASSERT_EQ(dispatch(command("/test/stoppable", task), scoped.pool()).status, 200);
  }
  ASSERT_TRUE(gate.WaitInside(1));
  EXPECT_EQ(StopCommands(std::chrono::steady_clock::now() + 100ms),
            "commands answered as stopped: 3 (1 running, 2 queued)");
  for (const char* task : {"stop-running", "stop-queued-1", "stop-queued-2"}) {
    SCOPED_TRACE(task);
    const auto post = callbackFor(task);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body,
              R"({"version":"","success":false,"error":"agent stopped before the command finished"})");
    const bool running = std::string(task) == "stop-running";
    EXPECT_EQ(logLines(std::string("is answered as stopped: it was still ") +
                       (running ? "running" : "queued") + " {\"taskuuid\":\"" + task + "\"}")
                  .size(),
              1u)
        << logText();
  }
  gate.Open();
  ASSERT_TRUE(scoped.pool().WaitIdle(std::chrono::steady_clock::now() + kEventually));
  world->gate = nullptr;
  EXPECT_EQ(logLines("command[path:/test/stoppable] finished after the stop answered it; its own "
                     "reply is not sent {\"taskuuid\":\"stop-running\"}")
                .size(),
            1u)
      << logText();
  EXPECT_EQ(timesSeen("stop-queued-1") + timesSeen("stop-queued-2"), 0);
  for (const auto& p : world->peer->Posts()) {
    if (p.Header("Taskuuid") == "stop-running") {
      EXPECT_NE(p.body.find("stopped"), std::string::npos) << p.body;
    }
  }
  EXPECT_EQ(StopCommands(std::chrono::steady_clock::now()), "");
}

// A stop gives the commands their time: one that finishes before the deadline sends its
// own reply.
TEST(Stop, WaitsUntilItsDeadlineForTheCommandsInFlight) {
  Gate gate;
  world->gate = &gate;
  ASSERT_EQ(dispatch(command("/test/stoppable", "stop-in-time")).status, 200);
  ASSERT_TRUE(gate.WaitInside(1));
  std::thread opener([&gate] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  EXPECT_EQ(StopCommands(std::chrono::steady_clock::now() + kEventually), "");
  opener.join();
  world->gate = nullptr;
  const auto post = callbackFor("stop-in-time");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, R"({"version":"","success":true,"error":""})");
}

}  // namespace
}  // namespace ndfs::routes
