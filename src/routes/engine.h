// The HTTP transport: accepts connections, reads HTTP/1.x requests and hands each one to
// a single request handler, then writes the handler's reply. It knows nothing of paths,
// commands or documents. Connections are accepted on a thread of their own and served,
// up to a bound per client address when one is set, each by a coroutine on one event
// loop per core; a handler that may block passes its Responder to a thread of its own
// and answers from there, so no loop ever waits for a command. Failed accepts (out of
// descriptors) are counted in the agent's metrics and logged at most once a minute.
// Thread safety: Bind, EnableTls and ListenAfterBind are called by one thread; Stop and
// LimitConnectionsPerClient may be called at any time from any thread (a
// signal-handling thread included). The handler is called on the loop threads,
// concurrently; a Responder may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/error.h"
#include "utils/errors/result.h"

namespace ndfs::routes {

// Request bodies larger than this are refused with 413 before the handler runs.
inline constexpr std::size_t kMaxRequestBodyBytes = 1 << 20;
// A request's header block must arrive within this time of its first byte, and a fresh
// connection must send that first byte within this time of its accept.
inline constexpr std::chrono::seconds kHeaderTimeout{60};
// A connection that sends nothing for this long, between requests or inside a body, and
// a client that takes in nothing of its answer for this long, are closed. Longer than
// the time common client pools keep idle connections (90 s), so a pooled connection is
// never closed under a client that is about to reuse it.
inline constexpr std::chrono::seconds kIdleTimeout{120};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as read from the wire. Trailer fields of a chunked body are dropped.
struct Request {
  std::string method;  // any token; methods the transport does not know are passed on
  std::string target;  // as on the request line: path and query, not decoded
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  // The body could not be read whole (the client stopped sending or closed); `body`
  // holds what arrived.
  bool bodyIncomplete = false;
  std::string remote;  // the client's address

  // The first value of header `name`, matched without regard to letter case; empty when
  // the header is missing.
  std::string_view Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
  HeaderList headers;  // further header fields (Location, WWW-Authenticate, ...)
};

namespace detail {
class PendingReply;
class ResponderToken;
}  // namespace detail

// Answers one request. Call it exactly once, from any thread; copies share one answer.
// When the last copy is dropped without an answer, or Fail is called, the transport
// reports the failure on standard error and answers 500 with an empty body.
class Responder {
 public:
  // Made by the transport for each request.
  explicit Responder(std::shared_ptr<detail::ResponderToken> token) : token_(std::move(token)) {}

  void operator()(Reply reply) const;
  void Fail(std::exception_ptr failure) const;

 private:
  std::shared_ptr<detail::ResponderToken> token_;
};

// Whatever the handler throws is answered like Responder::Fail.
using RequestHandler = std::function<void(Request request, Responder respond)>;

// TLS for the served connections: a certificate chain and its private key (PEM), and
// optionally a CA whose signature every client certificate must carry.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;  // empty: no client certificate asked for
};

// Time limits (tests shorten them, the agent keeps the defaults), the number of event
// loops (each run by one thread) and whether each request gets an access line on
// standard output.
struct EngineOptions {
  std::chrono::milliseconds header{kHeaderTimeout};
  std::chrono::milliseconds idle{kIdleTimeout};
  std::size_t loops = 0;  // 0: one per core
  bool accessLog = true;
};

// Splits a listen address, "host:port", "[v6 address]:port" or ":port" (empty host:
// every local address). Errors: "listen tcp: address <addr>: missing port in address",
// "listen tcp: address <addr>: invalid port".
ndfs::Error SplitListenAddress(const std::string& addr, std::string& host, int& port);

class Engine {
 public:
  explicit Engine(RequestHandler handler, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Accepts at most `max` connections at once from one client address (0: no bound, the
  // start); a connection over it is closed at once. Refusals are logged at most once a
  // minute with their count. Applies to the connections accepted after the call.
  void LimitConnectionsPerClient(std::size_t max);

  // Serves TLS from now on. Returns an error naming the file that cannot be used.
  ndfs::Error EnableTls(const TlsFiles& files);
  bool TlsEnabled() const;

  // Binds `host` on `port` (0 for a free port). An empty host is every local address,
  // IPv4 and IPv6, on one dual-stack socket (IPv4 only on a host without IPv6). Returns
  // the bound port, or fails with "listen tcp <host>:<port>: <reason>".
  ndfs::Result<int> Bind(const std::string& host, int port);
  // Serves the bound socket; blocks until Stop() or a failure, and returns why it ended
  // (nothing after Stop).
  ndfs::Error ListenAfterBind();
  // Stops accepting and closes connections that wait for a request; requests already
  // begun are read, handled and answered (their connections then close), and
  // ListenAfterBind returns once the last of them is done. Safe from any thread at any
  // time, also before ListenAfterBind (which then returns at once).
  void Stop();

 private:
  class Server;
  std::unique_ptr<Server> server_;
  std::string boundAddr_;
};

}  // namespace ndfs::routes
