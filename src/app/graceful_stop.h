// The orderly stop on SIGTERM or SIGINT. One thread waits for either signal (blocked in
// every other thread); then the agent stops accepting connections, lets the commands in
// flight finish and their callbacks be delivered for up to kStopDeadline, and ends with
// status 0. The commands get all but the last kStopCallbackTime of it: what is still
// running or queued then is answered as stopped, and those answers get the rest. Mounts,
// services and configuration made at start-up stay as they are.
// BlockStopSignals and StartStopThread are called once, on the start-up thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace ndfs::app {

// How long commands in flight and their callbacks are waited for once a stop begins.
inline constexpr std::chrono::seconds kStopDeadline{30};
// The end of that time, kept for the callbacks of commands answered as stopped.
inline constexpr std::chrono::seconds kStopCallbackTime{5};

// Blocks SIGTERM and SIGINT in the calling thread. Threads inherit the mask, so this must
// come before any thread starts: then only the stop thread ever receives them.
void BlockStopSignals();

// The signal's conventional name: "terminated" for SIGTERM, "interrupt" for SIGINT.
std::string_view StopSignalName(int signal);

// One stage of a stop: waits for its work until `deadline`, deals with what is left then,
// and returns a description of it for the stop line (empty when nothing was left).
using StopStage = std::function<std::string(std::chrono::steady_clock::time_point deadline)>;

// What a stop does, in order.
struct StopSteps {
  // Stops accepting new connections (Engine::Stop).
  std::function<void()> stopAccepting;
  // The commands in flight, until `deadline` less `callbackTime` after the signal.
  StopStage commands;
  // The delivery of callbacks, until `deadline` after the signal.
  StopStage callbacks;
  std::chrono::milliseconds deadline = kStopDeadline;
  std::chrono::milliseconds callbackTime = kStopCallbackTime;
  // Ends the process; tests replace it. The default flushes standard streams and exits
  // at once, without running destructors under threads that may still be working.
  std::function<void(int status)> exit;
};

// Starts the stop thread. On SIGTERM or SIGINT it logs "received <name>, stopping",
// reports STOPPING=1 to the service manager, runs `steps` and exits with status 0. The
// last line is "stopped: no command or callback is left in flight", or a warning
// "stopped at the deadline: " with what the stages left. Throws std::system_error when the
// thread cannot start.
void StartStopThread(StopSteps steps);

// Whether a stop has begun.
bool Stopping();

// Blocks the calling thread for good once a stop has begun (the stop thread ends the
// process); returns at once otherwise. Start-up calls it when serving ends.
void AwaitStopIfStopping();

}  // namespace ndfs::app
