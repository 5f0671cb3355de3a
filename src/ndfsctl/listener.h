// The one-shot HTTP listener that receives a command's result: the agent POSTs it to
// the callback URL named in the request. Everything a peer sends is bounded (request
// size, time per connection, number of connections); only the request its CallbackRoute
// takes (a POST to the route's secret path carrying the task's Taskuuid) is taken, every
// other request is answered with an error status (404 for another path or task) and
// dropped. Wait runs on one thread; Cancel may be called from another.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ndfsctl/callback_route.h"
#include "utils/errors/error.h"
#include "utils/os/fd.h"

namespace ndfs::ctl {

// Limits of what one connection may send and how long it may take.
struct ListenerLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  std::chrono::milliseconds perConnection{10'000};
  std::size_t maxConnections = 16;  // open at once; more are closed at once
};

// What Wait returns when the deadline passed before the result came.
class TimeoutError : public ndfs::ErrorValue {
 public:
  std::string Error() const override { return "timed out waiting for the result"; }
};

class CallbackListener {
 public:
  // Listens on `address` (numeric IPv4 or IPv6) with a port the kernel picks, for the
  // result that `route` describes.
  static ndfs::Error Open(const std::string& address, CallbackRoute route,
                          std::unique_ptr<CallbackListener>& out, ListenerLimits limits = {});
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // "http://<address>:<port>/callback/<the route's token>".
  std::string Url() const;
  int Port() const { return port_; }

  // Serves connections until the first request the route takes has arrived whole;
  // answers it 200 and stores its body in `body`. Errors: a TimeoutError at `deadline`,
  // "cancelled" after Cancel, or a socket failure.
  ndfs::Error Wait(std::chrono::steady_clock::time_point deadline, std::string& body);

  // Makes a running or later Wait return "cancelled". Safe from any thread.
  void Cancel();

 private:
  CallbackListener(ndfs::os::UniqueFd listenFd, ndfs::os::UniqueFd cancelFd, std::string address,
                   int port, CallbackRoute route, ListenerLimits limits);

  ndfs::os::UniqueFd listenFd_;
  ndfs::os::UniqueFd cancelFd_;  // an eventfd
  std::string address_;
  int port_;
  CallbackRoute route_;
  ListenerLimits limits_;
};

}  // namespace ndfs::ctl
