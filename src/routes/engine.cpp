// The HTTP engine on an event loop: one io_context per core, each run by one thread, and
// one coroutine per connection. A connection is served by its coroutine from accept to
// close; work that may block (a synchronous command's handler, or the delivery of a
// command whose body could not be read) runs on a thread of its own while the coroutine
// waits for it, so a slow command never holds up the other connections of its loop.
#include <fmt/format.h>
#include <sys/socket.h>

// Asio's awaitable header uses std::exchange without including it.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "docs/swagger.h"
#include "routes/dispatch.h"
#include "routes/engine.h"
#include "utils/log/log.h"

namespace ndfs::routes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Requests one connection may carry before the server closes it; high enough that a
// client keeping its connection alive rarely has to open a new one.
constexpr std::size_t kKeepAliveMaxRequests = 10000;
// How long a connection may stay silent between requests, and how long a client may
// take to send the rest of a request it has begun.
constexpr std::chrono::seconds kIdleTimeout{5};
constexpr std::chrono::seconds kReadTimeout{5};
// How long a client may take to take in an answer.
constexpr std::chrono::seconds kWriteTimeout{5};
// The largest request line plus header block that is read; a callback URL with a long
// query must still fit.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// A request body held in memory up to kMaxRequestBodyBytes. Beyond that the bytes are
// still consumed, so the connection stays usable, but dropped: the request is refused.
struct LimitedBody {
  struct value_type {
    std::string text;
    bool tooLarge = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > kMaxRequestBodyBytes) {
        body_.tooLarge = true;
      } else if (length) {
        body_.text.reserve(static_cast<std::size_t>(*length));
      }
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer b = *it;
        n += b.size();
        if (body_.tooLarge) continue;
        if (body_.text.size() + b.size() > kMaxRequestBodyBytes) {
          body_.tooLarge = true;
          std::string().swap(body_.text);
          continue;
        }
        body_.text.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<LimitedBody>;

// The methods the previous engine knew; any other is refused before dispatch.
bool isKnownMethod(http::verb verb) {
  switch (verb) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::connect:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::patch:
      return true;
    default:
      return false;
  }
}

// The local time for the access log and crash reports, formatted once per second and
// per thread: strftime and the time-zone lock are not free at many requests a second.
std::string_view localTime() {
  thread_local std::time_t shownSecond = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shownSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
    shownSecond = now;
  }
  return {text, length};
}

std::string formatLatency(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::mutex stdoutMu;

// One line per request on standard output, written whole with one call.
void accessLog(int status, std::chrono::nanoseconds latency, const std::string& remote,
               std::string_view method, std::string_view target) {
  try {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n",
                   localTime(), status, formatLatency(latency), remote, method, target);
    std::lock_guard<std::mutex> lock(stdoutMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
  }
}

std::string exceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reportCrash(std::string_view method, std::string_view target, std::exception_ptr ep) {
  const std::string report = fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n",
                                         localTime(), method, target, exceptionText(ep));
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

bool isDocumentPath(std::string_view path) {
  return path == "/swagger" || path.starts_with("/swagger/");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of a request target, percent escapes decoded, for the document routes.
std::string decodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2])));
      i += 2;
    } else {
      path.push_back(target[i]);
    }
  }
  return path;
}

// Whether dispatching this request may block its thread: a synchronous command runs its
// handler there, and an asynchronous command whose body could not be read delivers its
// failure there, retries and pauses included. Everything else only logs, answers and
// starts a task.
bool mayBlock(const IncomingRequest& incoming) {
  const std::string& target = incoming.request.url;
  if (target.size() < kApiBaseLength) return false;
  const auto it = commandHandlers.find(target.substr(kApiBaseLength));
  if (it == commandHandlers.end()) return false;
  return !it->second.async || static_cast<bool>(incoming.bodyError);
}

struct Outgoing {
  int status = 404;
  std::string contentType;
  std::string body;
  std::string location;
};

// Serialises a reply; HEAD replies carry the length of the body they leave out.
std::string serialise(const Outgoing& out, bool keepAlive, bool head) {
  std::string text;
  text.reserve(128 + out.body.size());
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(out.status));
  fmt::format_to(std::back_inserter(text), "HTTP/1.1 {} {}\r\n", out.status,
                 std::string_view(reason.data(), reason.size()));
  if (!out.contentType.empty()) {
    text += "Content-Type: ";
    text += out.contentType;
    text += "\r\n";
  }
  if (!out.location.empty()) {
    text += "Location: ";
    text += out.location;
    text += "\r\n";
  }
  fmt::format_to(std::back_inserter(text), "Content-Length: {}\r\n", out.body.size());
  text += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) text += out.body;
  return text;
}

// Runs `work` on a thread of its own and resumes the calling coroutine on its own loop
// once the work is done. Rethrows what the work threw.
asio::awaitable<void> runOffLoop(std::function<void()> work) {
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        auto guard = asio::make_work_guard(executor);
        auto run = [&work, &failure, done, guard, executor]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(executor, [done] { (*done)(); });
          guard.reset();
        };
        try {
          StartThread(run);
        } catch (const std::system_error& e) {
          // Better a loop held up for one request than a request left unanswered.
          ndfs::log::Errorf("unable to start a request thread: {}; serving it on the loop thread",
                            e.what());
          run();
        }
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const std::atomic<bool>& stopping)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), stopping_(stopping) {
    beast::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
  }

  asio::awaitable<void> Serve() {
    for (std::size_t served = 0; served < kKeepAliveMaxRequests && !stopping_; ++served) {
      if (!co_await serveOne(served + 1 < kKeepAliveMaxRequests)) break;
    }
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  // Serves one request; false when the connection is to be closed.
  asio::awaitable<bool> serveOne(bool mayKeepAlive) {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // LimitedBody enforces the limit itself
    beast::error_code ec;

    expireAfter(kIdleTimeout);
    co_await http::async_read_header(socket_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    const auto start = std::chrono::steady_clock::now();
    if (ec) {
      // A closed, silent or idle connection ends quietly; a malformed request is answered.
      if (ec == http::error::end_of_stream ||
          ec.category() != http::make_error_code(http::error::bad_target).category())
        co_return false;
      const Outgoing bad{400, "", "", ""};
      co_await send(bad, false, false);
      accessLog(400, std::chrono::steady_clock::now() - start, remote_, "", "");
      co_return false;
    }

    auto& req = parser.get();
    const std::string_view method(req.method_string().data(), req.method_string().size());
    const std::string_view target(req.target().data(), req.target().size());
    const bool head = req.method() == http::verb::head;
    if (!isKnownMethod(req.method()) || (req.version() != 10 && req.version() != 11)) {
      // Named: a braced temporary inside a co_await expression is miscompiled by g++ 12.
      const Outgoing refused{400, "", "", ""};
      co_await send(refused, false, head);
      accessLog(400, std::chrono::steady_clock::now() - start, remote_, method, target);
      co_return false;
    }

    IncomingRequest incoming;
    if (!parser.is_done()) {
      const auto expect = req.find(http::field::expect);
      const bool waitsForGoAhead =
          expect != req.end() && beast::iequals(expect->value(), "100-continue");
      const auto length = parser.content_length();
      if (waitsForGoAhead && length && *length > kMaxRequestBodyBytes) {
        // Refused before the client sends a body that would only be thrown away.
        ndfs::log::Warnf("request body of {} exceeds {} bytes, refused", target,
                         kMaxRequestBodyBytes);
        const Outgoing refused{413, kJsonContentType, "null", ""};
        co_await send(refused, false, head);
        accessLog(413, std::chrono::steady_clock::now() - start, remote_, method, target);
        co_return false;
      }
      if (waitsForGoAhead) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket_,
                                   asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      expireAfter(kReadTimeout);
      co_await http::async_read(socket_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        incoming.bodyError = ndfs::NewError("unexpected EOF");
        mayKeepAlive = false;
      }
    }
    deadline_ = Clock::time_point::max();
    const bool keepAlive = mayKeepAlive && !incoming.bodyError && parser.keep_alive();

    Outgoing out;
    try {
      if (req.body().tooLarge) {
        ndfs::log::Warnf("request body of {} exceeds {} bytes, refused", target,
                         kMaxRequestBodyBytes);
        out = {413, kJsonContentType, "null", ""};
      } else if (req.method() == http::verb::get && isDocumentPath(decodedPath(target))) {
        serveDocument(target, out);
      } else {
        incoming.request.method = std::string(method);
        incoming.request.url = std::string(target);
        incoming.request.headers.reserve(8);
        for (const auto& field : req) {
          incoming.request.headers.emplace_back(
              std::string(field.name_string().data(), field.name_string().size()),
              std::string(field.value().data(), field.value().size()));
        }
        incoming.request.body = std::move(req.body().text);
        HttpReply reply;
        if (mayBlock(incoming)) {
          co_await runOffLoop([&] { dispatchCommand(incoming, reply); });
        } else {
          dispatchCommand(incoming, reply);
        }
        if (reply.written) {
          out = {reply.status, std::move(reply.contentType), std::move(reply.body), ""};
        } else {
          out = {404, "text/plain", "404 page not found", ""};
        }
      }
    } catch (...) {
      reportCrash(method, target, std::current_exception());
      out = {500, "", "", ""};
    }

    const bool sent = co_await send(out, keepAlive, head);
    accessLog(out.status, std::chrono::steady_clock::now() - start, remote_, method, target);
    co_return sent && keepAlive;
  }

  static void serveDocument(std::string_view target, Outgoing& out) {
    const std::string path = decodedPath(target);
    if (path == "/swagger") {
      out = {301, "text/html; charset=utf-8", "<a href=\"/swagger/\">Moved Permanently</a>.\n\n",
             "/swagger/"};
      return;
    }
    ndfs::docs::StaticAnswer answer = ndfs::docs::ServeSwagger(std::string(target));
    out.status = answer.status;
    out.contentType = std::move(answer.contentType);
    out.body = std::move(answer.body);
  }

  asio::awaitable<bool> send(const Outgoing& out, bool keepAlive, bool head) {
    const std::string text = serialise(out, keepAlive, head);
    beast::error_code ec;
    expireAfter(kWriteTimeout);
    co_await asio::async_write(socket_, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, ec));
    deadline_ = Clock::time_point::max();
    co_return !ec;
  }

  using Clock = std::chrono::steady_clock;

  // Reads give up at deadline_. One timer per connection checks it lazily: moving the
  // deadline is a store, and the timer is armed again only when it fires early.
  void expireAfter(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    if (timerArmed_) return;
    timerArmed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->onTimer();
    });
  }

  void onTimer() {
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      expireAfter(deadline_ - Clock::now());
      return;
    }
    // Cancelling, not closing, so that an answer can still be written.
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timerArmed_ = false;
  beast::flat_buffer buffer_;
  std::string remote_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

class Engine::Server {
 public:
  Server() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
    }
    acceptor_ = std::make_unique<tcp::acceptor>(*loops_[0]);
  }

  int Bind(const std::string& host, int port, beast::error_code& ec) {
    tcp::resolver resolver(*loops_[0]);
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return -1;
    for (const auto& entry : results) {
      ec = {};
      beast::error_code ignored;
      acceptor_->close(ignored);
      acceptor_->open(entry.endpoint().protocol(), ec);
      if (ec) continue;
      // Only the address is reused, never the port, so a taken port fails to bind.
      acceptor_->set_option(asio::socket_base::reuse_address(true), ignored);
      acceptor_->bind(entry.endpoint(), ec);
      if (ec) continue;
      // Many clients may connect at once.
      acceptor_->listen(SOMAXCONN, ec);
      if (ec) continue;
      return acceptor_->local_endpoint().port();
    }
    if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
    return -1;
  }

  bool Listen() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return true;
      if (!acceptor_->is_open()) return false;
      for (auto& loop : loops_) guards.push_back(asio::make_work_guard(*loop));
      guards_ = &guards;
    }
    asio::co_spawn(*loops_[0], acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_[0]->run();
    for (auto& t : threads) t.join();
    // A guard's reset in Stop lets the loops end before that reset has returned: wait for
    // Stop under the lock before the guards die with this frame, and leave no pointer.
    std::lock_guard<std::mutex> lock(mu_);
    guards_ = nullptr;
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    asio::post(*loops_[0], [this] {
      beast::error_code ignored;
      acceptor_->close(ignored);
    });
    if (guards_ != nullptr) {
      for (auto& guard : *guards_) guard.reset();
      guards_ = nullptr;
    }
  }

 private:
  asio::awaitable<void> acceptLoop() {
    std::size_t next = 0;
    for (;;) {
      asio::io_context& loop = *loops_[next++ % loops_.size()];
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(
          loop, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_->is_open() || stopping_) co_return;
        // Out of descriptors and the like: pause instead of spinning on the error.
        asio::steady_timer pause(*loops_[0], std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket), stopping_);
      asio::co_spawn(
          loop,
          [connection]() -> asio::awaitable<void> {
            try {
              co_await connection->Serve();
            } catch (...) {
              // Out of memory while answering: drop this connection, keep the loop.
            }
          },
          asio::detached);
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  // Keep the loops running while serving; guarded by mu_.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* guards_ = nullptr;
};

Engine::Engine() : server_(std::make_unique<Server>()) {}

Engine::~Engine() = default;

int Engine::Bind(const std::string& host, int port, ndfs::Error& err) {
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  beast::error_code ec;
  const int bound = server_->Bind(bindHost, port, ec);
  if (bound < 0) {
    const bool isErrno = ec.category() == asio::error::get_system_category();
    err = ndfs::NewError(fmt::format("listen tcp {}:{}: {}", host, port,
                                     isErrno ? ndfs::ErrnoText(ec.value()) : ec.message()));
    return -1;
  }
  boundAddr_ = fmt::format("{}:{}", host, bound);
  return bound;
}

ndfs::Error Engine::ListenAfterBind() {
  if (server_->Listen()) return {};
  return ndfs::NewError(fmt::format("http server on {} stopped", boundAddr_));
}

void Engine::Stop() { server_->Stop(); }

}  // namespace ndfs::routes
