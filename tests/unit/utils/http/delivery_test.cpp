/*
 * Tests asynchronous callback delivery. Deliver queues a Callback (URL, headers, body and a
 * completion function), and the test waits for its outcome. Each callback ends as delivered, given
 * up after its tries, refused by the host list, or dropped at the pending bound, and
 * DeliveryCounts tallies each outcome. The peers are a RecordingPeer shared by the whole suite and
 * RawPeer servers, which either send a fixed head with a generated body or hold connections
 * without answering. Each test begins and ends with ConfigureDelivery, using empty settings and
 * kFast, and TearDown requires the queue to drain, so no callback outlives its test. StderrCapture
 * is used to check which log lines are written and what never appears in them.
 */
#include "utils/http/delivery.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <future>
#include <mutex>
#include <sstream>
#include <memory>

#include "utils/http/client_loop.h"
#include "utils/http/raw_peer.h"
#include "utils/http/recording_peer.h"
#include "utils/log/log.h"
#include "utils/version/version.h"

namespace ndfs::http {
namespace {

using ndfs::testing::kEventually;
using ndfs::testing::RawPeer;
using ndfs::testing::RecordingPeer;
using ndfs::testing::StderrCapture;

// Pauses of 10 ms instead of seconds, so that the three tries of a callback end quickly.
const DeliveryTuning kFast{std::chrono::milliseconds(10),
                           kMaxPendingCallbacks,
                           {std::chrono::seconds(5), std::chrono::seconds(10)}};

// Reads the VmRSS line in KiB, e.g. "VmRSS:   12345 kB" gives 12345, because std::stol skips the
// blanks and stops at " kB"; it returns 0 if the line is absent.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..".
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The body of a gzip bomb: 1 GiB of zeros compressed on the fly (about 1 MiB of gzip),
// so the peer makes only as much as the client reads.
RawPeer::BodyGenerator gzipBomb() {
  // The state sits behind a shared_ptr, so every copy of the generator advances one deflate
  // stream.
  struct Bomb {
    z_stream z{};
    std::string zeros = std::string(1 << 20, '\0');
    int chunksLeft = 1024;
    bool ended = false;
    // A windowBits of 31 is 15 plus 16, which makes deflate write a gzip header and trailer
    // instead of a zlib wrapper.
    Bomb() { deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY); }
    ~Bomb() { deflateEnd(&z); }
  };
  auto bomb = std::make_shared<Bomb>();
  return [bomb](std::string& out) {
    if (bomb->ended) return false;
    // Each call compresses one 1 MiB block of zeros. Calls 1 to 1023 use Z_SYNC_FLUSH so that
    // their bytes come out at once, call 1024 uses Z_FINISH to close the stream, and call 1025
    // returns false.
    const int flush = --bomb->chunksLeft > 0 ? Z_SYNC_FLUSH : Z_FINISH;
    bomb->z.next_in = reinterpret_cast<Bytef*>(bomb->zeros.data());
    bomb->z.avail_in = static_cast<uInt>(bomb->zeros.size());
    char buf[65536];
    do {
      bomb->z.next_out = reinterpret_cast<Bytef*>(buf);
      bomb->z.avail_out = sizeof buf;
      deflate(&bomb->z, flush);
      out.append(buf, sizeof buf - bomb->z.avail_out);
    } while (bomb->z.avail_out == 0 || bomb->z.avail_in > 0);
    bomb->ended = flush == Z_FINISH;
    return true;
  };
}

// 200 MB of 'x', sent in 1 MiB pieces.
RawPeer::BodyGenerator bigBody() {
  // 200 calls of 1 MiB each, 209715200 bytes in all, which matches the Content-Length in the case
  // below.
  auto left = std::make_shared<int>(200);
  return [left](std::string& out) {
    if (*left == 0) return false;
    --*left;
    out.assign(1 << 20, 'x');
    return true;
  };
}

class DeliveryTest : public ::testing::Test {
 protected:
  // One peer serves the whole suite; it exists before any test's peer_ reference binds to it and
  // outlives them all.
  static void SetUpTestSuite() { peerInstance = new RecordingPeer; }
  static void TearDownTestSuite() {
    delete peerInstance;
    peerInstance = nullptr;
  }
  void SetUp() override {
    // An error is false on success; empty settings and kFast reset whatever an earlier test
    // configured.
    ASSERT_FALSE(ConfigureDelivery({}, kFast));
    peer_.Clear();
  }
  void TearDown() override {
    // Drain reports whether every pending callback ended before the deadline; a test that leaves
    // any behind fails here.
    EXPECT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
    ASSERT_FALSE(ConfigureDelivery({}, kFast));
  }

  // Delivers one callback and waits (bounded) for its outcome.
  static ndfs::Error deliverAndWait(const std::string& url, const std::string& task) {
    // The completion lambda shares ownership of the promise, so set_value stays valid even after
    // this wait has returned.
    auto done = std::make_shared<std::promise<ndfs::Error>>();
    std::future<ndfs::Error> outcome = done->get_future();
    Deliver(Callback{url,
                     {{"taskuuid", task}, {HEADER_TRIGGER_URL, "/api/v1/ping"}},
                     R"({"success":true})",
                     [done](const ndfs::Error& err) { done->set_value(err); }});
    // A missing outcome becomes an error, so callers see a failure instead of blocking.
    if (outcome.wait_for(kEventually) != std::future_status::ready) {
      return ndfs::NewError("no outcome");
    }
    return outcome.get();
  }

  static inline RecordingPeer* peerInstance = nullptr;
  RecordingPeer& peer_ = *peerInstance;
};

TEST_F(DeliveryTest, SortsAnswersIntoDeliveredAndFailed) {
  struct Case {
    int status;
    bool delivered;
    std::size_t posts;
  };
  // A 200, 300 or 404 answer counts as delivered after one post; a 500 is posted three times in
  // all and then given up.
  const Case cases[] = {{200, true, 1}, {300, true, 1}, {404, true, 1}, {500, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    peer_.Clear();
    const DeliveryCounts before = GetDeliveryCounts();
    const std::string url = peer_.Url("/status/" + std::to_string(c.status));
    const ndfs::Error err = deliverAndWait(url, "t");
    const DeliveryCounts after = GetDeliveryCounts();
    EXPECT_EQ(!err, c.delivered) << err.Text();
    EXPECT_EQ(peer_.Posts().size(), c.posts);
    // The counters accumulate across tests, so only the difference between before and after is
    // compared.
    EXPECT_EQ(after.delivered - before.delivered, c.delivered ? 1u : 0u);
    EXPECT_EQ(after.givenUp - before.givenUp, c.delivered ? 0u : 1u);
  }
}

TEST_F(DeliveryTest, CallbacksCarryTheAgentsUserAgentAndAcceptOnlyGzip) {
  ASSERT_FALSE(deliverAndWait(peer_.Url("/status/200"), "ua"));
  const auto posts = peer_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("User-Agent"), "ndfs/" + ndfs::Version());
  EXPECT_EQ(posts[0].Header("Accept-Encoding"), "gzip");
}

// A gzip bomb and a huge error answer: each is read only up to the bound, memory stays
// flat, the error line stays short, and the next callback to a healthy peer goes through.
TEST_F(DeliveryTest, HostileAnswersAreBoundedAndDoNotHarmLaterCallbacks) {
  struct Case {
    const char* name;
    std::string head;
    RawPeer::BodyGenerator body;
    bool delivered;
  };
  Case cases[] = {
      {"gzip bomb",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1100000\r\n\r\n", gzipBomb(),
       true},
      {"500 with 200 MB", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 209715200\r\n\r\n",
       bigBody(), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer hostile(c.head, c.body);
    StderrCapture captured;
    const long before = rssKiB();
    // The body of a direct post must be cut to kMaxAnswerBytes, whatever the peer sends.
    PostResult direct = HttpPost(hostile.Url(), {}, std::string("{}"));
    EXPECT_LE(direct.body.size(), kMaxAnswerBytes);
    const ndfs::Error err = deliverAndWait(hostile.Url(), "hostile");
    EXPECT_EQ(!err, c.delivered) << err.Text().substr(0, 200);
    // Growth below 64 * 1024 KiB (64 MiB) shows that neither answer was held whole in memory.
    EXPECT_LT(rssKiB() - before, 64 * 1024) << "KiB grown";
    EXPECT_LT(captured.Text().size(), std::size_t{1} << 20);

    peer_.Clear();
    // A healthy callback right after each case shows that the earlier answer left nothing stuck.
    EXPECT_FALSE(deliverAndWait(peer_.Url("/status/200"), "after"));
    EXPECT_EQ(peer_.Posts().size(), 1u);
  }
}

// Callbacks to a peer that accepts and never answers: they hold no thread, at most
// kMaxRunningPerPeer of them hold a connection, and another peer's callbacks still go
// through meanwhile.
TEST_F(DeliveryTest, APeerThatNeverAnswersHoldsNoThreadAndDelaysNoOtherPeer) {
  // This peer accepts connections and answers nothing until Release.
  RawPeer hung = RawPeer::Hanging();
  // Starts the client loop and lets the suite's peer start its own threads first.
  ASSERT_FALSE(deliverAndWait(peer_.Url("/status/200"), "warm-up"));
  const int threadsBefore = threadCount();
  constexpr int kCallbacks = 100;
  const DeliveryCounts before = GetDeliveryCounts();
  for (int i = 0; i < kCallbacks; ++i) {
    Deliver(Callback{hung.Url(), {{"taskuuid", "h-" + std::to_string(i)}}, "{}", nullptr});
  }
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  // Polls every 20 ms until the hung peer holds kMaxRunningPerPeer connections or kEventually has
  // passed.
  while (hung.Requests() < static_cast<int>(kMaxRunningPerPeer) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly kMaxRunningPerPeer, no more: the rest wait in the queue, so all kCallbacks stay
  // pending.
  ASSERT_EQ(hung.Requests(), static_cast<int>(kMaxRunningPerPeer));
  EXPECT_EQ(PendingCallbacks(), static_cast<std::size_t>(kCallbacks));
  EXPECT_LE(threadCount(), threadsBefore);  // not one thread more

  peer_.Clear();
  // This callback arrives while the 100 hung ones remain pending.
  EXPECT_FALSE(deliverAndWait(peer_.Url("/status/200"), "other-peer"));
  EXPECT_EQ(peer_.Posts().size(), 1u);
  EXPECT_EQ(PendingCallbacks(), static_cast<std::size_t>(kCallbacks));

  hung.Release();
  ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  // Once released, every hung callback ends as given up, none as delivered.
  EXPECT_EQ(GetDeliveryCounts().givenUp - before.givenUp, static_cast<std::uint64_t>(kCallbacks));
}

TEST_F(DeliveryTest, DrainReturnsAtTheDeadlineWhileCallbacksArePending) {
  RawPeer hung = RawPeer::Hanging();
  Deliver(Callback{hung.Url(), {{"taskuuid", "stuck"}}, "{}", nullptr});
  // At the deadline, Drain returns false and leaves the callback queued.
  EXPECT_FALSE(Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_EQ(PendingCallbacks(), 1u);
  hung.Release();
  EXPECT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  EXPECT_EQ(PendingCallbacks(), 0u);
}

// Waits (bounded) until `peer` holds `n` connections.
bool waitHeld(const RawPeer& peer, int n) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (peer.Requests() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peer.Requests() >= n;
}

// At the pending bound the peer that holds the most loses its own oldest callback that is
// not being sent, whether the newcomer is its own or another peer's; callbacks being sent
// are never the ones dropped, and another peer's callbacks all arrive.
TEST_F(DeliveryTest, AtThePendingBoundThePeerHoldingTheMostLosesItsOwnOldest) {
  RawPeer hung = RawPeer::Hanging();
  DeliveryTuning bounded = kFast;
  // With a bound of 100, the 101st callback is the first to meet it.
  bounded.maxPending = 100;
  bounded.timeouts.total = std::chrono::seconds(120);  // the hung transfers hold on
  ASSERT_FALSE(ConfigureDelivery({}, bounded));
  StderrCapture captured;
  const DeliveryCounts before = GetDeliveryCounts();
  std::vector<std::string> dropped;
  std::mutex mu;
  // Each completion records the task of a callback that ended with a "dropped the callback" error;
  // mu guards dropped here and where it is read.
  const auto deliverTo = [&](const std::string& url, const std::string& task) {
    Deliver(Callback{url, {{"taskuuid", task}}, "{}", [&, task](const ndfs::Error& err) {
                       if (err && err.Text().starts_with("dropped the callback")) {
                         std::lock_guard<std::mutex> lock(mu);
                         dropped.push_back(task);
                       }
                     }});
  };
  for (int i = 0; i < 100; ++i) {
    deliverTo(hung.Url(), "hung-" + std::to_string(i));
    // The first ones are being sent before the rest arrive.
    if (i == static_cast<int>(kMaxRunningPerPeer) - 1) {
      ASSERT_TRUE(waitHeld(hung, static_cast<int>(kMaxRunningPerPeer)));
    }
  }
  deliverTo(hung.Url(), "hung-100");                  // its own peer pays
  deliverTo(peer_.Url("/status/200"), "healthy-0");   // the largest peer pays
  // The second drop's log line is awaited before dropped is read. hung-64 and hung-65 are each the
  // oldest callback not being sent, because the earlier ones hold the hung peer's connections.
  EXPECT_TRUE(captured.WaitFor("taskuuid=hung-65"));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(dropped, (std::vector<std::string>{"hung-64", "hung-65"}));
  }
  EXPECT_EQ(GetDeliveryCounts().dropped - before.dropped, 2u);
  const auto posts = peer_.WaitForPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  // The newcomer to the healthy peer is still posted, even though it triggered the second drop.
  EXPECT_EQ(posts[0].Header("Taskuuid"), "healthy-0");
  EXPECT_EQ(captured.Count("dropped the callback to " + hung.Url()), 2u);
  ASSERT_FALSE(ConfigureDelivery({}, kFast));
  hung.Release();
}

// Peers that never answer stop short of the bound on running transfers, so another peer's
// callback is sent while they all still hold their connections.
TEST_F(DeliveryTest, HungPeersLeaveRoomForAnotherPeersTransfers) {
  // The same check runs with 1, 4 and 8 hung peers, each sent 100 callbacks.
  for (int hungPeers : {1, 4, 8}) {
    SCOPED_TRACE(hungPeers);
    DeliveryTuning tuning = kFast;
    tuning.timeouts.total = std::chrono::seconds(300);  // longer than any wait below
    ASSERT_FALSE(ConfigureDelivery({}, tuning));
    std::vector<std::unique_ptr<RawPeer>> hung;
    for (int i = 0; i < hungPeers; ++i) hung.emplace_back(new RawPeer(RawPeer::Hanging()));
    for (int n = 0; n < 100; ++n) {
      for (const auto& h : hung) Deliver(Callback{h->Url(), {{"taskuuid", "h"}}, "{}", nullptr});
    }
    // Until they have taken all the connections they may: the count stays put a while.
    int held = -1;
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    // still counts 50 ms rounds with no change, and any change in the total resets it, so the loop
    // ends after ten quiet rounds or at the deadline.
    for (int still = 0; still < 10 && std::chrono::steady_clock::now() < deadline; ++still) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int now = 0;
      for (const auto& h : hung) now += h->Requests();
      if (now != held) still = 0;
      held = now;
    }
    // Staying below kMaxRunningTransfers leaves a transfer free for the healthy peer.
    EXPECT_LT(held, static_cast<int>(kMaxRunningTransfers));
    peer_.Clear();
    EXPECT_FALSE(deliverAndWait(peer_.Url("/status/200"), "beside-hung-peers"));
    EXPECT_EQ(peer_.Posts().size(), 1u);
    ASSERT_FALSE(ConfigureDelivery({}, kFast));
    for (const auto& h : hung) h->Release();
    ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  }
}

TEST_F(DeliveryTest, EveryLineAboutACallbacksEndNamesItsTask) {
  StderrCapture captured;
  ASSERT_TRUE(deliverAndWait(peer_.Url("/status/500"), "given-up-task"));
  EXPECT_TRUE(captured.WaitFor("unable to post to the URL[" + peer_.Url("/status/500")));
  std::string line;
  std::istringstream lines(captured.Text());
  // Skips to the first line that holds the failure message, which must carry the error level and
  // the task.
  while (std::getline(lines, line) && line.find("unable to post to the URL[") == std::string::npos) {
  }
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find(" taskuuid=given-up-task"), std::string::npos) << line;
}

// Without a spool, a stop reports each callback it leaves undelivered by its task.
TEST_F(DeliveryTest, AStopNamesEveryCallbackItLeaves) {
  RawPeer hung = RawPeer::Hanging();
  StderrCapture captured;
  Deliver(Callback{hung.Url(), {{"taskuuid", "left-1"}}, "{}", nullptr});
  Deliver(Callback{hung.Url(), {{"taskuuid", "left-2"}}, "{}", nullptr});
  // With no spool, the stop returns a count of the callbacks it leaves and logs one "is lost" line
  // per task.
  EXPECT_EQ(StopDelivery(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            "undelivered callbacks: 2 (lost)");
  for (const char* task : {"left-1", "left-2"}) {
    EXPECT_EQ(captured.Count("is lost: the agent stopped before it was delivered\" taskuuid=" +
                             std::string(task)),
              1u)
        << captured.Text();
  }
  // A second stop reports the same two, because they are still pending.
  EXPECT_EQ(StopDelivery(std::chrono::steady_clock::now()), "undelivered callbacks: 2 (lost)");
  hung.Release();
  ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  // Once the queue has drained, nothing is left to report and the text is empty.
  EXPECT_EQ(StopDelivery(std::chrono::steady_clock::now()), "");
}

TEST_F(DeliveryTest, AHostOutsideTheAllowListIsNeverContacted) {
  ASSERT_FALSE(ConfigureDelivery({"10.0.0.0/8, callbacks.example.com, ::1", "", "", ""}, kFast));
  StderrCapture captured;
  const std::string url = peer_.Url("/status/200");
  const DeliveryCounts before = GetDeliveryCounts();
  const ndfs::Error err = deliverAndWait(url, "refused");
  ASSERT_TRUE(err);
  const std::string want = "unable to do HTTP post to " + url +
                           ": host \"127.0.0.1\" is not allowed by security.callbackHosts";
  EXPECT_EQ(err.Text(), want);
  EXPECT_TRUE(captured.WaitFor("is not allowed by security.callbackHosts\" taskuuid=refused"));
  EXPECT_EQ(GetDeliveryCounts().refused - before.refused, 1u);
  EXPECT_TRUE(peer_.Posts().empty());

  ASSERT_FALSE(ConfigureDelivery({"127.0.0.0/8", "", "", ""}, kFast));
  EXPECT_FALSE(deliverAndWait(url, "allowed"));
  EXPECT_EQ(peer_.Posts().size(), 1u);
}

TEST_F(DeliveryTest, APasswordInTheCallbackUrlNeverReachesTheLog) {
  // At debug level the request line is logged too, so both places where the URL appears are
  // checked.
  ndfs::log::SetLevel(ndfs::log::Level::Debug);
  StderrCapture captured;
  std::string url = peer_.Url("/status/500");
  // Puts user:s3cret@ right after "//"; logs must show the credentials as ***, and the error text
  // must not contain the password.
  url.insert(url.find("//") + 2, "user:s3cret@");
  const ndfs::Error err = deliverAndWait(url, "masked");
  ASSERT_TRUE(err);
  EXPECT_TRUE(captured.WaitFor("unable to post to the URL[http://***@127.0.0.1:"));
  EXPECT_TRUE(captured.WaitFor("[HTTP POST][ASYNC REPLY TO /api/v1/ping] http://***@127.0.0.1:"));
  EXPECT_EQ(captured.Count("s3cret"), 0u);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
}

TEST_F(DeliveryTest, SettingsThatCannotBeUsedAreRefused) {
  // Each case gets an error that names the field and its value. They cover a host list entry, a
  // retryFor with an unknown unit, a negative retryFor, and a spoolMax that is not a positive
  // integer.
  const std::pair<DeliverySettings, const char*> cases[] = {
      {{"bad host!", "", "", ""}, "invalid entry \"bad host!\" in security.callbackHosts: "},
      {{"", "", "1d", ""}, "invalid delivery.retryFor: time: unknown unit \"d\""},
      {{"", "", "-1h", ""}, "invalid delivery.retryFor \"-1h\": must be positive"},
      {{"", "", "", "0"}, "invalid delivery.spoolMax \"0\": not a positive integer"},
      {{"", "", "", "many"}, "invalid delivery.spoolMax \"many\": not a positive integer"},
  };
  for (const auto& [settings, want] : cases) {
    const ndfs::Error err = ConfigureDelivery(settings, kFast);
    ASSERT_TRUE(err) << want;
    EXPECT_TRUE(err.Text().starts_with(want)) << err.Text();
  }
}

}  // namespace
}  // namespace ndfs::http
