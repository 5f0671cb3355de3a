/*
 * Runs the orderly stop. A detached thread waits in sigwait for SIGTERM or SIGINT, which the
 * start-up thread blocked beforehand so no other thread takes them. On a signal, runStop sets the
 * shared flag, notifies the service manager, stops accepting, runs both stages against one
 * deadline, logs what they left and exits.
 */
#include "app/graceful_stop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log/log.h"
#include "utils/systemd/notify.h"
#include "utils/threads/guarded.h"

namespace ndfs::app {
namespace {

// The stop thread sets this flag and any thread reads it through Stopping and AwaitStopIfStopping,
// hence atomic.
std::atomic<bool> stopping{false};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// _Exit runs no destructors or atexit handlers and does not flush stdio buffers, so buffered
// output is flushed first or it would be lost.
void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void runStop(int signal, const StopSteps& steps) {
  stopping = true;
  ndfs::log::Infof("received {}, stopping", StopSignalName(signal));
  if (ndfs::Error err = ndfs::systemd::Notify(ndfs::systemd::kStopping)) {
    ndfs::log::Warnf("{}", err.Text());
  }
  const auto deadline = std::chrono::steady_clock::now() + steps.deadline;
  if (steps.stopAccepting) ndfs::threads::RunGuarded("stopping the server", steps.stopAccepting);
  std::vector<std::string> left;
  const auto runStage = [&left](const char* what, const StopStage& stage,
                                std::chrono::steady_clock::time_point until) {
    if (!stage) return;
    std::string text;
    ndfs::threads::RunGuarded(what, [&] { text = stage(until); });
    if (!text.empty()) left.push_back(std::move(text));
  };
  // Commands must end callbackTime before the shared deadline. With the defaults of 30 s and 5 s,
  // commands get 25 s after the signal and callbacks the remaining 5 s.
  runStage("waiting for the commands in flight", steps.commands, deadline - steps.callbackTime);
  runStage("waiting for the callbacks", steps.callbacks, deadline);
  if (left.empty()) {
    ndfs::log::Infof("stopped: no command or callback is left in flight");
  } else {
    ndfs::log::Warnf("stopped at the deadline: {}", fmt::join(left, "; "));
  }
  (steps.exit ? steps.exit : exitNow)(0);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view StopSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "a signal";
  }
}

void StartStopThread(StopSteps steps) {
  ndfs::threads::StartDetached("the stop thread", [steps = std::move(steps)] {
    const sigset_t set = stopSignals();
    int signal = 0;
    // sigwait fails only for a bad set; the set is fixed.
    if (sigwait(&set, &signal) != 0) return;
    runStop(signal, steps);
  });
}

bool Stopping() { return stopping; }

void AwaitStopIfStopping() {
  if (!stopping) return;
  // The loop never ends, so the caller cannot go on to tear down while the stop thread finishes;
  // that thread ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace ndfs::app
