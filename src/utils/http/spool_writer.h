// The writer of spool copies: one thread takes every copy asked for since its last turn
// and writes them as one batch (Spool::WriteBatch), so a slow disk costs one data sync and
// one directory sync per batch instead of two syncs per callback, and no caller ever
// waits for the disk. A callback that was delivered before its turn came is not written.
// Safe to call from any thread; the process's writer is never destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/errors/error.h"
#include "utils/http/spool.h"

namespace ndfs::http {

class SpoolWriter {
 public:
  struct Job {
    std::shared_ptr<const Spool> spool;
    SpooledCallback callback;
    // Asked on the writer's thread before the batch is written: false skips the job
    // (its callback is already delivered or given up). May be empty.
    std::function<bool()> wanted;
    // Called on the writer's thread once the batch is written: the file's name, or why
    // there is none. Not called for a skipped job. Must not block.
    std::function<void(const std::string& name, const ndfs::Error& err)> done;
  };

  SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Queues `job` for the next batch and returns at once.
  void Submit(Job job);

  // Waits until every job submitted before the call is written or skipped, or until
  // `deadline`. Returns whether all are.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the writer's thread
};

// The process's writer; its thread starts with the first job.
SpoolWriter& ProcessSpoolWriter();

}  // namespace ndfs::http
