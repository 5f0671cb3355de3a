#include "utils/http/spool_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "utils/log/log.h"
#include "utils/threads/guarded.h"

namespace ndfs::http {
namespace {

// Jobs written in one batch at most, so that the first of a long queue learn their
// file's name without waiting for the whole queue.
constexpr std::size_t kMaxBatch = 4096;

}  // namespace

struct SpoolWriter::State {
  std::mutex mu;
  std::condition_variable work;     // a job arrived
  std::condition_variable written;  // a batch was finished
  std::deque<Job> queue;            // guarded by mu
  std::uint64_t submitted = 0;      // guarded by mu
  std::uint64_t finished = 0;       // guarded by mu: jobs written or skipped
  bool started = false;             // guarded by mu

  void run() {
    for (;;) {
      std::vector<Job> batch;
      {
        std::unique_lock<std::mutex> lock(mu);
        work.wait(lock, [this] { return !queue.empty(); });
        // One spool at a time: only a test ever changes the spool while jobs wait.
        const Spool* spool = queue.front().spool.get();
        while (!queue.empty() && batch.size() < kMaxBatch && queue.front().spool.get() == spool) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      ndfs::threads::RunGuarded("writing spool files", [&] { write(batch); });
      {
        std::lock_guard<std::mutex> lock(mu);
        finished += batch.size();
      }
      written.notify_all();
    }
  }

  static void write(std::vector<Job>& batch) {
    std::vector<Job*> kept;
    std::vector<Spool::Item> items;
    for (Job& job : batch) {
      if (job.wanted && !job.wanted()) continue;
      kept.push_back(&job);
      items.push_back({&job.callback, {}, {}});
    }
    if (items.empty()) return;
    kept.front()->spool->WriteBatch(items);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      Job& job = *kept[i];
      ndfs::threads::RunGuarded("a spool write's completion",
                                [&] { job.done(items[i].name, items[i].err); });
    }
  }
};

SpoolWriter::SpoolWriter() : state_(std::make_shared<State>()) {}

void SpoolWriter::Submit(Job job) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->queue.push_back(std::move(job));
    ++state_->submitted;
    start = !state_->started;
    state_->started = true;
  }
  if (start) {
    try {
      // Detached and never ended: it owns a share of the state, so the state outlives it.
      ndfs::threads::StartDetached("the spool writer", [state = state_] { state->run(); });
    } catch (const std::system_error& e) {
      // The jobs wait; the next one tries again.
      ndfs::log::Errorf("unable to start the spool writer: {}", e.what());
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->started = false;
    }
  }
  state_->work.notify_one();
}

bool SpoolWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mu);
  const std::uint64_t target = state_->submitted;
  return state_->written.wait_until(lock, deadline,
                                    [&] { return state_->finished >= target; });
}

SpoolWriter& ProcessSpoolWriter() {
  // Never destroyed: its thread runs until the process ends.
  static auto* writer = new SpoolWriter;
  return *writer;
}

}  // namespace ndfs::http
