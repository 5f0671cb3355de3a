// The HTTP engine: one server with an access log on standard output, crash recovery
// (500, empty body), the API document routes and the command dispatcher for every
// other request. Connections are served without a bound, each by a task of its own: a
// coroutine on one Boost.Beast event loop per core. TCP_NODELAY is on and connections
// are kept alive (up to 10000 requests each). Time limits: 5 s for each read and each
// write, 5 s for an idle kept-alive connection.
// Bind/ListenAfterBind/Stop may be called from different threads; Stop is safe at any time.
#pragma once

#include <memory>
#include <string>

#include "utils/errors/error.h"

namespace ndfs::routes {

// Request bodies larger than this are refused with 413 before any handler runs.
inline constexpr std::size_t kMaxRequestBodyBytes = 1 << 20;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds `host` (empty: every IPv4 address) on `port`, 0 for a free port. Returns the
  // bound port, or -1 with `err` set ("listen tcp <host>:<port>: <reason>").
  int Bind(const std::string& host, int port, ndfs::Error& err);
  // Serves the bound socket; blocks until Stop() or a failure, and returns why it ended.
  ndfs::Error ListenAfterBind();
  // Stops accepting; ListenAfterBind returns once the open connections have finished.
  void Stop();

 private:
  class Server;
  std::unique_ptr<Server> server_;
  std::string boundAddr_;
};

}  // namespace ndfs::routes
