#include "utils/http/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "utils/http/delivery.h"
#include "utils/http/raw_peer.h"
#include "utils/http/recording_peer.h"

namespace ndfs::http {
namespace {

namespace fs = std::filesystem;
using ndfs::testing::kEventually;
using ndfs::testing::RawPeer;
using ndfs::testing::RecordingPeer;
using ndfs::testing::StderrCapture;

// Pauses of 10 ms instead of seconds, so that the three tries of a callback end quickly.
const DeliveryTuning kFast{std::chrono::milliseconds(10),
                           kMaxPendingCallbacks,
                           {std::chrono::seconds(5), std::chrono::seconds(10)}};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ndfs-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    dir_ = root_ + "/spool";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  std::string dir_;
};

TEST_F(SpoolTest, WritesPrivateFilesThatLoadBackOldestFirst) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto t0 =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const SpooledCallback first{"http://a/cb", {{"taskuuid", "t1"}, {"TriggerURL", "/api/v1/ping"}},
                              R"({"success":true,"error":"\u003c"})", t0};
  const SpooledCallback second{"http://b/cb", {{"taskuuid", "t2"}}, "{}",
                               t0 + std::chrono::seconds(1)};
  std::string p2, p1;
  ASSERT_FALSE(spool.Write(second, p2));
  ASSERT_FALSE(spool.Write(first, p1));
  struct stat st {};
  ASSERT_EQ(::stat(p1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto entries = spool.Load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, p1);
  EXPECT_EQ(entries[0].callback.url, first.url);
  EXPECT_EQ(entries[0].callback.headers, first.headers);
  EXPECT_EQ(entries[0].callback.body, first.body);
  EXPECT_EQ(entries[0].callback.finished, first.finished);
  EXPECT_EQ(entries[1].callback.url, second.url);
}

TEST_F(SpoolTest, UnreadableFilesAreMovedAsideNeverDeleted) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  std::string good;
  ASSERT_FALSE(spool.Write(
      {"http://a/cb", {{"taskuuid", "ok"}}, "{}", std::chrono::system_clock::now()}, good));
  std::string text;
  {
    std::ifstream in(good);
    std::getline(in, text);
  }
  std::ofstream(dir_ + "/1-cut.json") << text.substr(0, text.size() / 2);
  std::ofstream(dir_ + "/2-wrong.json") << R"({"url":1})";
  std::ofstream(dir_ + "/.3-left.json.tmp") << text;
  std::ofstream(dir_ + "/4-old.json.bad") << "kept as it is";

  StderrCapture captured;
  const auto entries = spool.Load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, good);
  std::vector<std::string> want = {".3-left.json.tmp.bad", "1-cut.json.bad", "2-wrong.json.bad",
                                   "4-old.json.bad", fs::path(good).filename()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(dir_), want);
  EXPECT_TRUE(captured.WaitFor("unreadable spool file " + dir_ + "/1-cut.json moved aside to " +
                               dir_ + "/1-cut.json.bad"));
}

// The delivery side of the spool: one process-wide state, set up anew by each test.
class SpooledDeliveryTest : public SpoolTest {
 protected:
  void SetUp() override { SpoolTest::SetUp(); }
  void TearDown() override {
    EXPECT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
    ASSERT_FALSE(ConfigureDelivery({}, kFast));
    SpoolTest::TearDown();
  }
  std::vector<std::string> spooled() {
    std::vector<std::string> names;
    for (const auto& name : namesIn(dir_)) {
      if (name.ends_with(".json")) names.push_back(name);
    }
    return names;
  }
  RecordingPeer peer_;
};

TEST_F(SpooledDeliveryTest, ACallbackIsOnDiskUntilDelivered) {
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "1s", ""}, kFast));
  RawPeer hung = RawPeer::Hanging();
  Deliver(Callback{hung.Url(), {{"taskuuid", "held"}}, "{}", nullptr});
  EXPECT_EQ(spooled().size(), 1u);  // written before Deliver returned

  Deliver(Callback{peer_.Url("/status/200"), {{"taskuuid", "quick"}}, "{}", nullptr});
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (PendingCallbacks() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(spooled().size(), 1u);  // the delivered one is gone
  hung.Release();
  // Now retried against a peer that closes at once, it is given up after a second.
  ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  EXPECT_TRUE(spooled().empty());
}

TEST_F(SpooledDeliveryTest, CallbacksFoundAtStartAreDeliveredAgainAndRemoved) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  std::string path;
  for (const char* task : {"r1", "r2"}) {
    ASSERT_FALSE(spool.Write({peer_.Url("/status/200"), {{"taskuuid", task}}, R"({"success":true})",
                              std::chrono::system_clock::now()},
                             path));
  }
  std::ofstream(dir_ + "/0-cut.json") << R"({"url":"http://)";
  StderrCapture captured;
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "", ""}, kFast));
  const auto posts = peer_.WaitForPosts(2);
  ASSERT_EQ(posts.size(), 2u);
  // Both are tried at once, so they may arrive in either order.
  std::set<std::string> tasks = {posts[0].Header("Taskuuid"), posts[1].Header("Taskuuid")};
  EXPECT_EQ(tasks, (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(posts[0].body, R"({"success":true})");
  ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(fs::exists(dir_ + "/0-cut.json.bad"));
  EXPECT_TRUE(captured.WaitFor("2 callbacks found in the spool " + dir_));
}

TEST_F(SpooledDeliveryTest, AFullSpoolDropsTheOldestAndSaysWhich) {
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "2s", "2"}, kFast));
  RawPeer hung = RawPeer::Hanging();
  StderrCapture captured;
  const DeliveryCounts before = GetDeliveryCounts();
  auto dropped = std::make_shared<std::promise<ndfs::Error>>();
  Deliver(Callback{hung.Url(), {{"taskuuid", "oldest"}}, "{}",
                   [dropped](const ndfs::Error& err) { dropped->set_value(err); }});
  Deliver(Callback{hung.Url(), {{"taskuuid", "middle"}}, "{}", nullptr});
  Deliver(Callback{hung.Url(), {{"taskuuid", "newest"}}, "{}", nullptr});

  auto outcome = dropped->get_future();
  ASSERT_EQ(outcome.wait_for(kEventually), std::future_status::ready);
  const ndfs::Error err = outcome.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("dropped the oldest callback, of task[oldest]"), std::string::npos)
      << err.Text();
  EXPECT_TRUE(captured.WaitFor("task[oldest]"));
  EXPECT_EQ(spooled().size(), 2u);
  EXPECT_EQ(GetDeliveryCounts().dropped - before.dropped, 1u);
  hung.Release();
}

TEST_F(SpooledDeliveryTest, FailuresAreRetriedUntilRetryForThenGivenUp) {
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "1s", ""}, kFast));
  StderrCapture captured;
  auto done = std::make_shared<std::promise<ndfs::Error>>();
  Deliver(Callback{peer_.Url("/status/500"), {{"taskuuid", "late"}}, "{}",
                   [done](const ndfs::Error& err) { done->set_value(err); }});
  auto outcome = done->get_future();
  ASSERT_EQ(outcome.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  EXPECT_GT(peer_.Posts().size(), 3u);  // more than the three tries without a spool
  EXPECT_TRUE(captured.WaitFor("500 Internal Server Error, answer 500, kept for 1s"));
  EXPECT_TRUE(spooled().empty());
}

}  // namespace
}  // namespace ndfs::http
