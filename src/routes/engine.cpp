// The HTTP transport on event loops: one io_context per core, each run by one thread, an
// accepting loop with a thread of its own, and one coroutine per connection from accept
// to close. The coroutine reads a request,
// hands it to the handler and waits for the Responder without holding its loop, so a
// handler that answers from another thread never holds up the other connections.
// Whatever goes wrong inside one connection (a parser error, an exception, a peer that
// vanishes) ends that connection only; the loops keep running.
#include "routes/engine.h"

#include <fmt/format.h>
#include <sys/socket.h>

// Asio's awaitable header uses std::exchange without including it.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "routes/client_limit.h"
#include "routes/connection.h"
#include "routes/handoff_pool.h"
#include "routes/throttled_report.h"
#include "routes/tls_context.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/strings/ascii.h"
#include "utils/threads/thread_memory.h"

namespace ndfs::routes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ndfs::strings::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

void Responder::operator()(Reply reply) const {
  token_->pending().Complete(std::move(reply), nullptr);
}

void Responder::Fail(std::exception_ptr failure) const {
  token_->pending().Complete({}, std::move(failure));
}

namespace {

// Connections that make a burst whose freed memory is worth handing back.
constexpr std::size_t kTrimAfterConnections = 256;

// Runs one loop until it has no more work; a handler that throws does not end it. The
// loop's log lines are written once per turn of the loop rather than one by one.
void runLoop(asio::io_context& loop) {
  ndfs::log::DeferWrites([&loop] { asio::post(loop, [] { ndfs::log::FlushDeferred(); }); });
  for (;;) {
    try {
      loop.run();
      break;
    } catch (...) {
      ndfs::log::Errorf("HTTP event loop: {}", detail::ExceptionText(std::current_exception()));
    }
  }
  ndfs::log::DeferWrites(nullptr);
  detail::FlushAccessLines();
}

// The text a client is counted under: its address, an IPv4 client on a dual-stack socket
// as its IPv4 address.
std::string clientAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string errorText(const beast::error_code& ec) {
  return ec.category() == asio::error::get_system_category() ? ndfs::ErrnoText(ec.value())
                                                              : ec.message();
}

long long seconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

void ignoreSigpipe() {
  // A handler, not SIG_IGN: a caught signal is reset by exec, so the programs the agent
  // starts still get the default action, while a write to a vanished peer anywhere in
  // the agent becomes an EPIPE error instead of the end of the process.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
  });
}

}  // namespace

class Engine::Server {
 public:
  Server(RequestHandler handler, EngineOptions options) {
    context_.handler = std::move(handler);
    context_.options = options;
    const std::size_t count =
        options.loops > 0 ? options.loops : std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
    }
    acceptor_ = std::make_unique<tcp::acceptor>(acceptContext_);
  }

  ndfs::Error EnableTls(const TlsFiles& files) {
    auto tls = detail::MakeServerTlsContext(files);
    if (!tls) return tls.error();
    tls_ = std::move(tls.value());
    return {};
  }

  bool TlsEnabled() const { return tls_ != nullptr; }

  void LimitConnectionsPerClient(std::size_t max) { clients_.SetMax(max); }

  int Bind(const std::string& host, int port, beast::error_code& ec) {
    if (host.empty()) {
      // Every address, IPv4 and IPv6, on one socket; a host without IPv6 gets IPv4 only.
      const int bound = bindEndpoint(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)),
                                     true, ec);
      if (bound >= 0 || (ec != asio::error::address_family_not_supported &&
                         ec != boost::system::errc::address_not_available)) {
        return bound;
      }
      return bindEndpoint(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), false, ec);
    }
    tcp::resolver resolver(*loops_[0]);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return -1;
    for (const auto& entry : results) {
      const int bound = bindEndpoint(entry.endpoint(), false, ec);
      if (bound >= 0) return bound;
    }
    if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
    return -1;
  }

  bool Listen() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (context_.stopping) return true;
      if (!acceptor_->is_open()) return false;
      for (auto& loop : loops_) guards.push_back(asio::make_work_guard(*loop));
      guards.push_back(asio::make_work_guard(acceptContext_));
      guards_ = &guards;
    }
    asio::co_spawn(acceptContext_, acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    threads.emplace_back([this] { runLoop(acceptContext_); });
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([loop = loops_[i].get()] { runLoop(*loop); });
    }
    runLoop(*loops_[0]);
    for (auto& t : threads) t.join();
    // A guard's reset in Stop lets the loops end before that reset has returned: wait for
    // Stop under the lock before the guards die with this frame, and leave no pointer.
    std::lock_guard<std::mutex> lock(mu_);
    guards_ = nullptr;
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    context_.stopping = true;
    asio::post(acceptContext_, [this] {
      beast::error_code ignored;
      acceptor_->close(ignored);
    });
    for (auto& [executor, connection] : connections_) {
      asio::post(executor, [connection = connection] {
        if (auto alive = connection.lock()) alive->StopIfIdle();
      });
    }
    if (guards_ != nullptr) {
      for (auto& guard : *guards_) guard.reset();
      guards_ = nullptr;
    }
  }

 private:
  using Registered = std::list<std::pair<asio::any_io_executor, std::weak_ptr<detail::ConnectionBase>>>;

  int bindEndpoint(const tcp::endpoint& endpoint, bool dualStack, beast::error_code& ec) {
    beast::error_code ignored;
    acceptor_->close(ignored);
    acceptor_->open(endpoint.protocol(), ec);
    if (ec) return -1;
    if (dualStack) {
      acceptor_->set_option(asio::ip::v6_only(false), ec);
      if (ec) return -1;
    }
    // Only the address is reused, never the port, so a taken port fails to bind.
    acceptor_->set_option(asio::socket_base::reuse_address(true), ignored);
    acceptor_->bind(endpoint, ec);
    if (ec) return -1;
    // Many clients may connect at once.
    acceptor_->listen(SOMAXCONN, ec);
    if (ec) return -1;
    return acceptor_->local_endpoint().port();
  }

  asio::awaitable<void> acceptLoop() {
    std::size_t next = 0;
    while (acceptor_->is_open() && !context_.stopping) {
      try {
        asio::io_context& loop = *loops_[next++ % loops_.size()];
        beast::error_code ec;
        tcp::socket socket = co_await acceptor_->async_accept(
            loop, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (!acceptor_->is_open() || context_.stopping) co_return;
          acceptFailed(ec);
          // Out of descriptors and the like: pause instead of spinning on the error.
          asio::steady_timer pause(acceptContext_, std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        ClientConnections::Slot slot = admit(socket);
        if (!slot) continue;  // the socket closes as it goes
        socket.set_option(tcp::no_delay(true), ec);
        // Everything else of the connection is made on its own loop, so this thread
        // allocates only what the loops' reactors keep for reuse per socket. Pooled for
        // good, those records would otherwise lie scattered among the freed memory of a
        // burst's connections and keep its pages resident.
        auto handOver = [this, &loop, socket = std::move(socket),
                         slot = std::move(slot)]() mutable {
          try {
            if (tls_) {
              start(loop,
                    std::make_shared<detail::Connection<ssl::stream<tcp::socket>>>(
                        ssl::stream<tcp::socket>(std::move(socket), *tls_), context_),
                    std::move(slot));
            } else {
              start(loop,
                    std::make_shared<detail::Connection<tcp::socket>>(std::move(socket), context_),
                    std::move(slot));
            }
          } catch (...) {
            // Out of memory for one connection: that connection is lost, serving goes on.
            ndfs::log::Errorf("HTTP accept: {}", detail::ExceptionText(std::current_exception()));
          }
        };
        asio::post(loop, WithHandoffMemory<decltype(handOver)>{
                             std::move(handOver), HandoffAllocator<void>(&handoffs_)});
      } catch (...) {
        // Out of memory for one connection: that connection is lost, accepting goes on.
        ndfs::log::Errorf("HTTP accept: {}", detail::ExceptionText(std::current_exception()));
      }
    }
  }

  // Counts a failed accept and logs it, at most once a minute.
  void acceptFailed(const beast::error_code& ec) {
    ndfs::metriccollector::CountHttpAcceptError();
    lastAcceptError_ = errorText(ec);
    reportAcceptFailures(acceptFailures_.Count(std::chrono::steady_clock::now()));
  }

  void reportAcceptFailures(const ReportLine& line) {
    if (line.events == 0) return;
    if (line.first) {
      ndfs::log::Errorf(
          "HTTP accept failed: {}; further failures are counted in "
          "ndfs_http_accept_errors_total and logged at most once a minute",
          lastAcceptError_);
    } else {
      ndfs::log::Errorf("HTTP accept failed {} more times in the last {} s, the last: {}",
                        line.events, seconds(line.span), lastAcceptError_);
    }
  }

  // A slot for the connection of `socket` (empty when its client holds its bound already:
  // refused, logged at most once a minute). Also reports the failed accepts not reported
  // yet, now that accepting works again.
  ClientConnections::Slot admit(tcp::socket& socket) {
    const auto now = std::chrono::steady_clock::now();
    reportAcceptFailures(acceptFailures_.Flush(now));
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return {};  // gone already
    const std::string client = clientAddress(remote.address());
    ClientConnections::Slot slot = clients_.TryTake(client);
    const ReportLine line = slot ? refusals_.Flush(now) : refusals_.Count(now);
    if (line.events > 0 && line.first) {
      ndfs::log::Warnf(
          "HTTP connection from {} refused: the client holds {} connections already "
          "(http.maxConnsPerClient); further refusals are logged at most once a minute",
          client, clients_.Max());
    } else if (line.events > 0) {
      ndfs::log::Warnf(
          "HTTP connections refused {} more times in the last {} s (http.maxConnsPerClient {}), "
          "the last from {}",
          line.events, seconds(line.span), clients_.Max(), slot ? lastRefused_ : client);
    }
    if (!slot) lastRefused_ = client;
    return slot;
  }

  void start(asio::io_context& loop, std::shared_ptr<detail::ConnectionBase> connection,
             ClientConnections::Slot slot) {
    Registered::iterator at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace_front(loop.get_executor(), connection);
      at = connections_.begin();
    }
    asio::co_spawn(
        loop,
        // The slot goes with the coroutine: the client's place is free once it ends.
        [this, connection, at, slot = std::move(slot)]() -> asio::awaitable<void> {
          try {
            co_await connection->Serve();
          } catch (...) {
            // Serve catches what it can; this is out of memory while giving up.
          }
          bool idle = false;
          {
            std::lock_guard<std::mutex> lock(mu_);
            connections_.erase(at);
            idle = connections_.empty();
          }
          trim_.Finished(idle);
        },
        asio::detached);
  }

  detail::ServeContext context_;
  HandoffPool handoffs_;  // outlives the loops, which may still hold hand-overs
  ClientConnections clients_;  // outlives the loops, whose connections hold its slots
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  asio::io_context acceptContext_{1};  // runs only the accept loop
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<ssl::context> tls_;  // set before serving, read-only afterwards
  std::mutex mu_;
  // Keep the loops running while serving; guarded by mu_.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* guards_ = nullptr;
  Registered connections_;  // guarded by mu_
  // A burst of connections leaves freed memory that is handed back once they are all gone.
  ndfs::threads::TrimAfterBurst trim_{kTrimAfterConnections};
  // Used by the accepting loop only.
  ThrottledReport acceptFailures_;
  std::string lastAcceptError_;
  ThrottledReport refusals_;
  std::string lastRefused_;
};

ndfs::Error SplitListenAddress(const std::string& addr, std::string& host, int& port) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return ndfs::NewError(fmt::format("listen tcp: address {}: missing port in address", addr));
  }
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string portText = addr.substr(colon + 1);
  port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return ndfs::NewError(fmt::format("listen tcp: address {}: invalid port", addr));
  }
  return {};
}

Engine::Engine(RequestHandler handler, EngineOptions options)
    : server_(std::make_unique<Server>(std::move(handler), options)) {
  ignoreSigpipe();
}

Engine::~Engine() = default;

ndfs::Error Engine::EnableTls(const TlsFiles& files) { return server_->EnableTls(files); }

bool Engine::TlsEnabled() const { return server_->TlsEnabled(); }

ndfs::Result<int> Engine::Bind(const std::string& host, int port) {
  beast::error_code ec;
  const int bound = server_->Bind(host, port, ec);
  if (bound < 0) {
    const bool isErrno = ec.category() == asio::error::get_system_category();
    return ndfs::NewError(fmt::format("listen tcp {}:{}: {}", host, port,
                                      isErrno ? ndfs::ErrnoText(ec.value()) : ec.message()));
  }
  boundAddr_ = fmt::format("{}:{}", host, bound);
  return bound;
}

ndfs::Error Engine::ListenAfterBind() {
  if (server_->Listen()) return {};
  return ndfs::NewError(fmt::format("http server on {} stopped", boundAddr_));
}

void Engine::LimitConnectionsPerClient(std::size_t max) {
  server_->LimitConnectionsPerClient(max);
}

void Engine::Stop() { server_->Stop(); }

}  // namespace ndfs::routes
