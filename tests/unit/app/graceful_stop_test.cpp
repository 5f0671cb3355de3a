// The stop thread with real signals sent to this process and a real notification socket
// named in NOTIFY_SOCKET; only the end of the process is replaced, so the test survives it.
#include "app/graceful_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/log/log.h"

namespace ndfs::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventually = 30s;  // a bound for what must happen, not a timing assertion

// Shared by every test in the binary: the directory that holds the log and the socket, and the
// bound socket's descriptor.
struct World {
  std::string dir;
  int notifyFd = -1;
};
World* world = nullptr;

class StopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Before any thread starts, as start-up does.
    BlockStopSignals();
    world = new World;
    std::string dir = (std::filesystem::temp_directory_path() / "ndfs-stop-XXXXXX").string();
    world->dir = ::mkdtemp(dir.data());
    ASSERT_FALSE(ndfs::log::InitLog(world->dir + "/ndfs.log"));

    // A datagram socket bound at a path in the directory; that path goes into NOTIFY_SOCKET, so
    // the code under test sends its notices here.
    const std::string socketPath = world->dir + "/notify.sock";
    world->notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(world->notifyFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A receive waits at most kEventually, so a notice that never comes fails the test instead of
    // hanging it.
    timeval tv{static_cast<time_t>(kEventually.count()), 0};
    ::setsockopt(world->notifyFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  }
  void TearDown() override {
    ::close(world->notifyFd);
    std::filesystem::remove_all(world->dir);
    delete world;
  }
};
// Registered during static initialisation, so gtest runs SetUp once before any test and TearDown
// once after all of them.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StopEnvironment);

// One datagram per notice; an empty string means the receive timed out or failed.
std::string nextNotification() {
  char buf[256];
  const ssize_t n = ::recv(world->notifyFd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string logText() {
  std::ifstream in(world->dir + "/ndfs.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records the steps a stop takes, the deadline each stage was given, and the exit status.
class Recorder {
 public:
  // Steps and deadlines are kept in parallel, index by index; a step without a deadline records a
  // default-constructed time point.
  void Add(std::string step, std::chrono::steady_clock::time_point deadline = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(step));
    deadlines_.push_back(deadline);
  }
  void Exit(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    cv_.notify_all();
  }
  std::optional<int> WaitExit() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kEventually, [this] { return status_.has_value(); });
    return status_;
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }
  std::vector<std::chrono::steady_clock::time_point> Deadlines() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadlines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  std::optional<int> status_;
};

// Stages that finish at once, or that use their whole time and report what they left.
StopSteps recordedSteps(Recorder& r, bool inTime) {
  // The lambdas hold r by reference, so the recorder must outlive every call that the stop thread
  // makes through them.
  StopSteps steps;
  steps.stopAccepting = [&r] { r.Add("stop accepting"); };
  steps.commands = [&r, inTime](std::chrono::steady_clock::time_point deadline) -> std::string {
    r.Add("commands", deadline);
    if (inTime) return "";
    // A late stage sleeps until its deadline and returns what it left, which the test then expects
    // in the final warning.
    std::this_thread::sleep_until(deadline);
    return "commands answered as stopped: 2 (1 running, 1 queued)";
  };
  steps.callbacks = [&r, inTime](std::chrono::steady_clock::time_point deadline) -> std::string {
    r.Add("callbacks", deadline);
    if (inTime) return "";
    std::this_thread::sleep_until(deadline);
    return "undelivered callbacks: 3 (lost)";
  };
  // 300 ms in all, of which the last 100 ms go to the callbacks, so the commands get the first 200
  // ms after the signal.
  steps.deadline = 300ms;
  steps.callbackTime = 100ms;
  steps.exit = [&r](int status) { r.Exit(status); };
  return steps;
}

TEST(StopSignalName, IsTheConventionalName) {
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
}

TEST(StopThread, ASignalStopsAcceptingDrainsAndExitsZero) {
  struct Case {
    int signal;
    bool inTime;
    const char* received;
    const char* last;
  };
  // One case stops in time and logs a clean stop; the other uses up its time and logs both stages'
  // leftovers joined by "; ".
  const Case cases[] = {
      {SIGTERM, true, "INFO received terminated, stopping",
       "INFO stopped: no command or callback is left in flight"},
      {SIGINT, false, "INFO received interrupt, stopping",
       "WARNING stopped at the deadline: commands answered as stopped: 2 (1 running, 1 queued); "
       "undelivered callbacks: 3 (lost)"},
  };
  EXPECT_FALSE(Stopping());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    Recorder recorder;
    const StopSteps steps = recordedSteps(recorder, c.inTime);
    StartStopThread(steps);
    // Read before the signal is sent, so it is a lower bound for the moment the stop starts
    // counting.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), c.signal), 0);

    EXPECT_EQ(nextNotification(), "STOPPING=1");
    // Both cases exit with 0, the late one included.
    EXPECT_EQ(recorder.WaitExit(), 0);
    const auto exited = std::chrono::steady_clock::now();
    EXPECT_TRUE(Stopping());
    EXPECT_EQ(recorder.Steps(),
              (std::vector<std::string>{"stop accepting", "commands", "callbacks"}));
    // Each stage gets its share of the configured time, counted from the signal: the
    // commands all but the callbacks' part, the callbacks the rest.
    const auto deadlines = recorder.Deadlines();
    ASSERT_EQ(deadlines.size(), 3u);
    // The stop starts counting somewhere between the kill and the exit, so the commands' deadline
    // lies between sent+200 ms and exited+200 ms.
    EXPECT_GE(deadlines[1], sent + steps.deadline - steps.callbackTime);
    EXPECT_LE(deadlines[1], exited + steps.deadline - steps.callbackTime);
    // Asserted exactly, which holds only when the callbacks' deadline is derived from the
    // commands' deadline rather than from a new reading of the clock.
    EXPECT_EQ(deadlines[2] - deadlines[1], steps.callbackTime);
    const std::string text = logText();
    EXPECT_NE(text.find(c.received), std::string::npos) << text;
    // The trailing newline makes sure the expected text ends its log line, with nothing after it.
    EXPECT_NE(text.find(std::string(c.last) + "\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ndfs::app
