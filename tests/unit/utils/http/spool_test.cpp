#include "utils/http/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "utils/http/delivery.h"
#include "utils/http/raw_peer.h"
#include "utils/http/recording_peer.h"
#include "utils/http/spool_writer.h"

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

constexpr uid_t kOtherUser = 65534;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The syncs of a spool, counted; while `hold` is set, each waits until it is cleared.
class CountingSync {
 public:
  SpoolSync Sync() {
    return {[this](int fd) { return count(files_, fd, &::syncfs); },
            [this](int fd) { return count(names_, fd, &::fsync); }};
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Waits until a sync is held.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kEventually, [this] { return held_ > 0; });
  }
  int Files() {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
  }
  int Names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  int count(int& counter, int fd, int (*real)(int)) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++counter;
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, kEventually, [this] { return !hold_; });
      --held_;
    }
    return real(fd);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;  // guarded by mu_
  int held_ = 0;       // guarded by mu_
  int files_ = 0;      // guarded by mu_
  int names_ = 0;      // guarded by mu_
};

SpooledCallback sample(const std::string& url, const std::string& task) {
  return {url, {{"taskuuid", task}}, "{}", std::chrono::system_clock::now()};
}

// Writes one batch of `callbacks`; returns the names, or fails the test.
std::vector<std::string> writeAll(const Spool& spool, const std::vector<SpooledCallback>& callbacks) {
  std::vector<Spool::Item> items;
  for (const auto& cb : callbacks) items.push_back({&cb, {}, {}});
  spool.WriteBatch(items);
  std::vector<std::string> names;
  for (const auto& item : items) {
    EXPECT_FALSE(item.err) << item.err.Text();
    names.push_back(item.name);
  }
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
  const auto names = writeAll(spool, {second, first});
  struct stat st {};
  ASSERT_EQ(::stat(spool.PathOf(names[1]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto entries = spool.Load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, names[1]);
  EXPECT_EQ(entries[0].callback.url, first.url);
  EXPECT_EQ(entries[0].callback.headers, first.headers);
  EXPECT_EQ(entries[0].callback.body, first.body);
  EXPECT_EQ(entries[0].callback.finished, first.finished);
  EXPECT_EQ(entries[1].callback.url, second.url);
  spool.Remove(names[0]);
  EXPECT_EQ(spool.Load().size(), 1u);
}

TEST_F(SpoolTest, ABatchCostsOneSyncOfTheDataAndOneOfTheDirectory) {
  CountingSync sync;
  Spool spool(dir_, sync.Sync());
  ASSERT_FALSE(spool.Open());
  std::vector<SpooledCallback> callbacks;
  for (int i = 0; i < 20; ++i) callbacks.push_back(sample("http://a/cb", std::to_string(i)));
  const auto names = writeAll(spool, callbacks);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 20u);
  EXPECT_EQ(sync.Files(), 1);
  EXPECT_EQ(sync.Names(), 1);
  EXPECT_EQ(spool.Load().size(), 20u);
}

// While the disk is busy with one batch, everything asked for meanwhile waits and then
// goes in one batch of its own.
TEST_F(SpoolTest, TheWriterGathersWhatArrivesDuringASyncIntoTheNextBatch) {
  CountingSync sync;
  auto spool = std::make_shared<Spool>(dir_, sync.Sync());
  ASSERT_FALSE(spool->Open());
  SpoolWriter writer;
  std::mutex mu;
  std::vector<std::string> written;
  const auto submit = [&](const std::string& task) {
    writer.Submit({spool, sample("http://a/cb", task), nullptr,
                   [&](const std::string& name, const ndfs::Error& err) {
                     EXPECT_FALSE(err) << err.Text();
                     std::lock_guard<std::mutex> lock(mu);
                     written.push_back(name);
                   }});
  };
  sync.Hold(true);
  submit("first");
  ASSERT_TRUE(sync.WaitHeld());
  for (int i = 0; i < 50; ++i) submit("later-" + std::to_string(i));
  // A job that is no longer wanted by its turn is not written.
  writer.Submit({spool, sample("http://a/cb", "delivered-meanwhile"), [] { return false; },
                 [](const std::string&, const ndfs::Error&) { ADD_FAILURE() << "written"; }});
  sync.Hold(false);
  ASSERT_TRUE(writer.Flush(std::chrono::steady_clock::now() + kEventually));
  EXPECT_EQ(sync.Files(), 2);
  EXPECT_EQ(sync.Names(), 2);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(written.size(), 51u);
  EXPECT_EQ(spool->Load().size(), 51u);
}

TEST_F(SpoolTest, OpenRefusesADirectoryThatAnotherUserCouldChange) {
  const std::string target = root_ + "/elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  const Case cases[] = {
      {"a link to a private directory",
       [&](const std::string& p) { fs::create_directory_symlink(target, p); },
       "it is a symbolic link"},
      {"another user's directory",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to user 65534, not to the agent's user " + std::to_string(::geteuid())},
      {"group permission",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0750);
       },
       "its mode 0750 grants group or other permission (chmod 700)"},
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "x"; },
       "it is not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/case" + std::to_string(n++);
    c.make(path);
    // The configuration check refuses the same, without opening anything.
    EXPECT_EQ(Spool::Check(path).Text(), "invalid delivery.spoolDir \"" + path + "\": " + c.want);
    Spool spool(path);
    const ndfs::Error err = spool.Open();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "invalid delivery.spoolDir \"" + path + "\": " + c.want);
  }
  const std::string orphan = root_ + "/no-parent/spool";
  EXPECT_EQ(Spool::Check(orphan).Text(), Spool(orphan).Open().Text());
  EXPECT_FALSE(Spool::Check(dir_));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(Spool(dir_).Open());  // a missing one is made, private
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SpoolTest, UnreadableFilesAreMovedAsideNeverDeleted) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  const std::string good = writeAll(spool, {sample("http://a/cb", "ok")})[0];
  std::string text;
  {
    std::ifstream in(spool.PathOf(good));
    std::getline(in, text);
  }
  std::ofstream(dir_ + "/1-cut.json") << text.substr(0, text.size() / 2);
  std::ofstream(dir_ + "/2-wrong.json") << R"({"url":1})";
  std::ofstream(dir_ + "/.3-left.json.tmp") << text;
  std::ofstream(dir_ + "/4-old.json.bad") << "kept as it is";

  StderrCapture captured;
  const auto entries = spool.Load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, good);
  std::vector<std::string> want = {".3-left.json.tmp.bad", "1-cut.json.bad", "2-wrong.json.bad",
                                   "4-old.json.bad", good};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(dir_), want);
  EXPECT_TRUE(captured.WaitFor("unreadable spool file " + dir_ + "/1-cut.json moved aside to " +
                               dir_ + "/1-cut.json.bad"));
}

// Entries the agent did not write are skipped and left as they are: a FIFO (which must
// not hold up the start), a link, a directory and another user's file, each named like a
// spool file.
TEST_F(SpoolTest, LoadSkipsWhatIsNotARegularFileOfTheAgent) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  const std::string good = writeAll(spool, {sample("http://a/cb", "ours")})[0];
  const std::string elsewhere = root_ + "/planted.json";
  fs::copy_file(spool.PathOf(good), elsewhere);
  ASSERT_EQ(::mkfifo((dir_ + "/0-fifo.json").c_str(), 0600), 0);
  fs::create_symlink(elsewhere, dir_ + "/0-link.json");
  fs::create_directory(dir_ + "/0-dir.json");
  fs::copy_file(elsewhere, dir_ + "/0-foreign.json");
  ASSERT_EQ(::chown((dir_ + "/0-foreign.json").c_str(), kOtherUser, kOtherUser), 0);

  StderrCapture captured;
  const auto entries = spool.Load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, good);
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"0-fifo.json", "not a regular file"},
           {"0-link.json", "a symbolic link"},
           {"0-dir.json", "not a regular file"},
           {"0-foreign.json", "owned by user 65534"}}) {
    EXPECT_TRUE(captured.WaitFor("spool entry " + dir_ + "/" + name + " skipped: " + why)) << name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ + "/" + name))) << name;
  }
}

// The delivery side of the spool: one process-wide state, set up anew by each test.
class SpooledDeliveryTest : public SpoolTest {
 protected:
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
  bool waitSpooled(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (spooled().size() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return spooled().size() == n;
  }
  RecordingPeer peer_;
};

TEST_F(SpooledDeliveryTest, ACallbackIsOnDiskUntilDelivered) {
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "1s", ""}, kFast));
  RawPeer hung = RawPeer::Hanging();
  Deliver(Callback{hung.Url(), {{"taskuuid", "held"}}, "{}", nullptr});
  EXPECT_TRUE(waitSpooled(1));

  Deliver(Callback{peer_.Url("/status/200"), {{"taskuuid", "quick"}}, "{}", nullptr});
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (PendingCallbacks() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ProcessSpoolWriter().Flush(std::chrono::steady_clock::now() + kEventually));
  EXPECT_EQ(spooled().size(), 1u);  // the delivered one is gone, or was never written
  hung.Release();
  // Now retried against a peer that closes at once, it is given up after a second.
  ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  EXPECT_TRUE(spooled().empty());
}

// With a disk that does not finish its sync, Deliver still returns and the first try
// still reaches the peer; the copy follows once the disk is done.
TEST_F(SpooledDeliveryTest, NeitherTheCallerNorTheFirstTryWaitsForTheDisk) {
  CountingSync sync;
  DeliveryTuning tuning = kFast;
  tuning.spoolSync = sync.Sync();
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "1s", ""}, tuning));
  RawPeer hung = RawPeer::Hanging();
  sync.Hold(true);
  Deliver(Callback{hung.Url(), {{"taskuuid", "slow-disk-1"}}, "{}", nullptr});
  ASSERT_TRUE(sync.WaitHeld());
  Deliver(Callback{hung.Url(), {{"taskuuid", "slow-disk-2"}}, "{}", nullptr});
  Deliver(Callback{peer_.Url("/status/200"), {{"taskuuid", "slow-disk-3"}}, "{}", nullptr});
  const auto posts = peer_.WaitForPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Taskuuid"), "slow-disk-3");
  EXPECT_EQ(sync.Files(), 1);  // still in the first batch's sync
  sync.Hold(false);
  EXPECT_TRUE(waitSpooled(2));
  hung.Release();
  // Before the counting syncs go away with this test.
  EXPECT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
}

TEST_F(SpooledDeliveryTest, CallbacksFoundAtStartAreDeliveredAgainAndRemoved) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  std::vector<SpooledCallback> found;
  for (const char* task : {"r1", "r2"}) {
    found.push_back({peer_.Url("/status/200"), {{"taskuuid", task}}, R"({"success":true})",
                     std::chrono::system_clock::now()});
  }
  writeAll(spool, found);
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

// A list narrowed since the callbacks were kept applies to them too.
TEST_F(SpooledDeliveryTest, ReplayRefusesHostsTheAllowListNoLongerHolds) {
  Spool spool(dir_);
  ASSERT_FALSE(spool.Open());
  writeAll(spool, {sample(peer_.Url("/status/200"), "narrowed"),
                   sample("http://127.0.0.2:1/cb", "still-allowed")});
  StderrCapture captured;
  const DeliveryCounts before = GetDeliveryCounts();
  ASSERT_FALSE(ConfigureDelivery({"127.0.0.2", dir_, "1s", ""}, kFast));
  EXPECT_TRUE(captured.WaitFor("is not allowed by security.callbackHosts\" taskuuid=narrowed"));
  EXPECT_EQ(GetDeliveryCounts().refused - before.refused, 1u);
  EXPECT_TRUE(captured.WaitFor("1 callbacks found in the spool"));
  ASSERT_TRUE(Drain(std::chrono::steady_clock::now() + kEventually));
  EXPECT_TRUE(peer_.Posts().empty());
  EXPECT_TRUE(spooled().empty());
}

TEST_F(SpooledDeliveryTest, AFullSpoolEvictsTheOldestAndSaysWhich) {
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "2s", "2"}, kFast));
  RawPeer hung = RawPeer::Hanging();
  StderrCapture captured;
  const DeliveryCounts before = GetDeliveryCounts();
  auto evicted = std::make_shared<std::promise<ndfs::Error>>();
  Deliver(Callback{hung.Url(), {{"taskuuid", "oldest"}}, "{}",
                   [evicted](const ndfs::Error& err) { evicted->set_value(err); }});
  EXPECT_TRUE(waitSpooled(1));
  Deliver(Callback{hung.Url(), {{"taskuuid", "middle"}}, "{}", nullptr});
  EXPECT_TRUE(waitSpooled(2));
  Deliver(Callback{hung.Url(), {{"taskuuid", "newest"}}, "{}", nullptr});

  auto outcome = evicted->get_future();
  ASSERT_EQ(outcome.wait_for(kEventually), std::future_status::ready);
  const ndfs::Error err = outcome.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("the spool is full (2 callbacks): evicted the oldest callback"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(captured.WaitFor("taskuuid=oldest"));
  EXPECT_TRUE(waitSpooled(2));
  EXPECT_EQ(GetDeliveryCounts().evicted - before.evicted, 1u);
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
  EXPECT_TRUE(captured.WaitFor("500 Internal Server Error, answer 500, kept for 1s\" taskuuid=late"));
  EXPECT_TRUE(waitSpooled(0));
}

// At a stop, what is still pending stays in the spool, each named by its task.
TEST_F(SpooledDeliveryTest, AStopKeepsWhatIsPendingInTheSpool) {
  ASSERT_FALSE(ConfigureDelivery({"", dir_, "1s", ""}, kFast));
  RawPeer hung = RawPeer::Hanging();
  StderrCapture captured;
  Deliver(Callback{hung.Url(), {{"taskuuid", "kept-1"}}, "{}", nullptr});
  ASSERT_TRUE(waitSpooled(1));
  EXPECT_EQ(StopDelivery(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            "undelivered callbacks: 1 (1 kept in the spool " + dir_ + ", 0 lost)");
  EXPECT_TRUE(captured.WaitFor("it stays in the spool for the next start\" taskuuid=kept-1"));
  EXPECT_EQ(spooled().size(), 1u);
  hung.Release();
}

}  // namespace
}  // namespace ndfs::http
