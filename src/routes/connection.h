// One served connection: a coroutine that reads requests from a stream (a plain socket
// or a TLS stream), hands each to the engine's handler, waits for its Responder without
// holding the loop, and writes the answer. Private to the transport: only the engine
// makes connections (engine.cpp); not part of the engine's interface.
#pragma once

// Asio's awaitable header uses std::exchange without including it.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "routes/engine.h"
#include "routes/request_parser.h"
#include "utils/log/log.h"
#include "utils/strings/escape.h"
#include "utils/strings/ascii.h"

namespace ndfs::routes::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The answer to one request on its way from the handler (any thread) to the connection's
// coroutine (its loop). The first answer wins; later ones are ignored.
class PendingReply {
  using WorkGuard = asio::executor_work_guard<asio::any_io_executor>;

 public:
  void Complete(Reply reply, std::exception_ptr failure) {
    std::function<void()> resume;
    std::unique_ptr<WorkGuard> guard;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      reply_ = std::move(reply);
      failure_ = std::move(failure);
      resume.swap(resume_);
      guard.swap(guard_);
    }
    if (resume) asio::post(guard->get_executor(), std::move(resume));
  }

  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  // Resumes the waiting coroutine on `executor` once the answer is there; the loop is
  // kept running meanwhile, even when the engine stops.
  void OnDone(const asio::any_io_executor& executor, std::function<void()> resume) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_) {
        resume_ = std::move(resume);
        guard_ = std::make_unique<WorkGuard>(executor);
        return;
      }
    }
    asio::post(executor, std::move(resume));
  }

  // Read by the coroutine once Done.
  Reply& reply() { return reply_; }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  std::mutex mu_;
  bool done_ = false;                  // guarded by mu_
  Reply reply_;                        // written under mu_ before done_, then read-only
  std::exception_ptr failure_;         // as reply_
  std::function<void()> resume_;       // guarded by mu_
  std::unique_ptr<WorkGuard> guard_;   // guarded by mu_
};

// Shared by the copies of one Responder: dropping the last copy without an answer is a
// failure, so that no request is left without a reply.
class ResponderToken {
 public:
  explicit ResponderToken(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  ~ResponderToken() {
    if (pending_->Done()) return;
    try {
      pending_->Complete({}, std::make_exception_ptr(std::logic_error(
                                 "the request handler returned without an answer")));
    } catch (...) {
      Reply failed;  // out of memory: a bare 500, but an answer
      failed.status = 500;
      pending_->Complete(std::move(failed), nullptr);
    }
  }
  ResponderToken(const ResponderToken&) = delete;
  ResponderToken& operator=(const ResponderToken&) = delete;

  PendingReply& pending() { return *pending_; }

 private:
  std::shared_ptr<PendingReply> pending_;
};

// Requests one connection may carry before the server closes it; high enough that a
// client keeping its connection alive rarely has to open a new one.
inline constexpr std::size_t kKeepAliveMaxRequests = 10000;
// The read buffer holds at most one header block or trailer part and a little more; a
// longer trailer ends the request as unreadable instead of growing the buffer.
inline constexpr std::size_t kMaxBufferBytes = 2 * kMaxHeaderBytes;
// The room an idle connection keeps for the next request.
inline constexpr std::size_t kIdleBufferBytes = 8 * 1024;
// Answers are written in slices, each of which must get through within the idle limit.
inline constexpr std::size_t kWriteSliceBytes = 256 * 1024;
// How long a TLS peer gets to acknowledge the close of its connection.
inline constexpr std::chrono::seconds kTlsShutdownTimeout{5};

// The access line of one request on standard output; lines of one loop thread go out
// together once per turn of `loop`.
void AccessLog(const asio::any_io_executor& loop, int status, std::chrono::nanoseconds latency,
               std::string_view remote, std::string_view method, std::string_view target) noexcept;
// Writes the calling loop thread's access lines now.
void FlushAccessLines() noexcept;
// What a failure says: the exception's text, or "unknown exception".
std::string ExceptionText(const std::exception_ptr& failure);
// The crash-recovery report on standard error for a request whose handler failed.
void ReportCrash(std::string_view method, std::string_view target,
                 const std::exception_ptr& failure) noexcept;
// Serialises a reply; HEAD replies carry the length of the body they leave out.
std::string Serialise(const Reply& reply, bool keepAlive, bool head);
// Waits, without holding the loop, until `pending` has its answer.
asio::awaitable<void> WaitFor(const std::shared_ptr<PendingReply>& pending);

// What every connection of one server shares. Owned by the server, which outlives them.
struct ServeContext {
  RequestHandler handler;
  EngineOptions options;
  std::atomic<bool> stopping{false};
};

// What the server needs of a connection, plain or TLS: to serve it, and to reach it when
// the server stops.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Serves requests until the connection closes; never throws except out of memory.
  virtual asio::awaitable<void> Serve() = 0;
  // Called on the connection's own loop: closes it if it waits for a request.
  virtual void StopIfIdle() = 0;
};

template <class Stream>
class Connection : public ConnectionBase,
                   public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Connection(Stream stream, ServeContext& context)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(kMaxBufferBytes),
        context_(context) {
    beast::error_code ec;
    const tcp::endpoint peer = socket().remote_endpoint(ec);
    if (!ec) {
      // IPv4 clients of the dual-stack socket are shown as the IPv4 addresses they are.
      const auto address = peer.address();
      remote_ = address.is_v6() && address.to_v6().is_v4_mapped()
                    ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                    : address.to_string();
    }
  }

  void StopIfIdle() override {
    if (!waitingForRequest_) return;
    beast::error_code ignored;
    socket().cancel(ignored);
  }

  asio::awaitable<void> Serve() override {
    std::exception_ptr failure;
    try {
      if (co_await handshake()) co_await serveRequests();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ndfs::log::Warnf("connection from {} ended: {}", remote_, ExceptionText(failure));
      if (!answered_) {
        try {
          // A 400 goes out when the request has not been answered yet and the peer
          // still reads; nothing else is tried.
          Reply bad;
          bad.status = 400;
          co_await send(bad, false, false);
        } catch (...) {
        }
      }
    }
    co_await close();
  }

 private:
  using Clock = std::chrono::steady_clock;

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  asio::awaitable<bool> handshake() {
    if constexpr (kTls) {
      beast::error_code ec;
      expireAfter(context_.options.header);
      co_await stream_.async_handshake(Stream::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      deadline_ = Clock::time_point::max();
      if (ec) {
        ndfs::log::Infof("TLS handshake with {} failed: {}", remote_, ec.message());
        co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<void> serveRequests() {
    for (std::size_t served = 0; served < kKeepAliveMaxRequests; ++served) {
      if (served > 0 && context_.stopping) break;
      if (!co_await serveOne(served, served + 1 < kKeepAliveMaxRequests)) break;
    }
  }

  // Waits up to `limit` for the first byte of the next request; false when the peer
  // closed, stayed silent too long, or the server stops.
  asio::awaitable<bool> awaitNextRequest(Clock::duration limit) {
    if (buffer_.size() > 0) co_return true;
    // Stopping closes every connection that waits for a request; one that reached its
    // loop only after the stop's sweep closes here.
    if (context_.stopping) co_return false;
    // An idle connection keeps no room a large header block once needed.
    if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    beast::error_code ec;
    waitingForRequest_ = true;
    expireAfter(limit);
    const std::size_t n = co_await stream_.async_read_some(
        buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    waitingForRequest_ = false;
    buffer_.commit(n);
    co_return !ec && n > 0 && !context_.stopping;
  }

  // Serves one request; false when the connection is to be closed.
  asio::awaitable<bool> serveOne(std::size_t served, bool mayKeepAlive) {
    answered_ = false;
    // A fresh connection is held to the header limit from the start, a kept-alive one
    // may then idle.
    const auto silence = served == 0 ? context_.options.header : context_.options.idle;
    if (!co_await awaitNextRequest(silence)) co_return false;

    Request request;
    RequestParser parser(request);
    beast::error_code ec;
    expireAfter(context_.options.header);
    co_await http::async_read_header(stream_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    const auto start = Clock::now();
    if (ec) {
      // A closed, silent or vanished peer ends quietly; a malformed request is answered.
      if (ec == http::error::end_of_stream ||
          ec.category() != http::make_error_code(http::error::bad_target).category())
        co_return false;
      const Reply bad = statusOnly(400);
      co_await send(bad, false, false);
      logAccess(400, Clock::now() - start, remote_, request.method, request.target);
      co_return false;
    }

    // Kept for the access log: the request itself goes to the handler.
    const std::string method = request.method;
    const std::string target = request.target;
    const bool head = method == "HEAD";
    if (parser.Version() != 10 && parser.Version() != 11) {
      const Reply refused = statusOnly(400);
      co_await send(refused, false, head);
      logAccess(400, Clock::now() - start, remote_, method, target);
      co_return false;
    }

    if (!parser.is_done()) {
      const bool waitsForGoAhead = ndfs::strings::EqualsIgnoreCase(request.Header("expect"), "100-continue");
      const auto length = parser.content_length();
      if (waitsForGoAhead && length && *length > kMaxRequestBodyBytes) {
        // Refused before the client sends a body that would only be thrown away.
        const Reply refused = tooLarge(target);
        co_await send(refused, false, head);
        logAccess(refused.status, Clock::now() - start, remote_, method, target);
        co_return false;
      }
      if (waitsForGoAhead) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        expireAfter(context_.options.idle);
        co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      // The body may come slowly; only a pause longer than the idle limit ends it.
      while (!parser.is_done()) {
        expireAfter(context_.options.idle);
        co_await http::async_read_some(stream_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          request.bodyIncomplete = true;
          mayKeepAlive = false;
          break;
        }
      }
    }
    deadline_ = Clock::time_point::max();
    mayKeepAlive = mayKeepAlive && !request.bodyIncomplete && parser.keep_alive();

    Reply reply;
    if (parser.BodyTooLarge()) {
      reply = tooLarge(target);
    } else {
      request.remote = remote_;
      auto pending = std::make_shared<PendingReply>();
      {
        // Held until the handler is back, so that what it throws is the failure reported,
        // not the Responder it dropped while unwinding.
        Responder respond(std::make_shared<ResponderToken>(pending));
        try {
          context_.handler(std::move(request), respond);
        } catch (...) {
          pending->Complete({}, std::current_exception());
        }
      }
      co_await WaitFor(pending);
      if (pending->failure()) {
        ReportCrash(method, target, pending->failure());
        reply = statusOnly(500);
      } else {
        reply = std::move(pending->reply());
      }
    }

    // Decided only now: the server may have begun to stop while the handler worked.
    const bool keepAlive = mayKeepAlive && !context_.stopping;
    const bool sent = co_await send(reply, keepAlive, head);
    logAccess(reply.status, Clock::now() - start, remote_, method, target);
    co_return sent && keepAlive;
  }

  void logAccess(int status, std::chrono::nanoseconds latency, std::string_view remote,
                 std::string_view method, std::string_view target) {
    if (context_.options.accessLog) {
      AccessLog(stream_.get_executor(), status, latency, remote, method, target);
    }
  }

  static Reply statusOnly(int status) {
    Reply reply;
    reply.status = status;
    return reply;
  }

  static Reply tooLarge(std::string_view target) {
    ndfs::log::Warnf("request body of {} exceeds {} bytes, refused", ndfs::strings::Escaped(target),
                     kMaxRequestBodyBytes);
    Reply reply;
    reply.status = 413;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = "null";
    return reply;
  }

  asio::awaitable<bool> send(const Reply& reply, bool keepAlive, bool head) {
    answered_ = true;
    const std::string text = Serialise(reply, keepAlive, head);
    beast::error_code ec;
    for (std::size_t at = 0; at < text.size() && !ec;) {
      const std::size_t n = std::min(kWriteSliceBytes, text.size() - at);
      expireAfter(context_.options.idle);
      co_await asio::async_write(stream_, asio::buffer(text.data() + at, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      at += n;
    }
    deadline_ = Clock::time_point::max();
    co_return !ec;
  }

  asio::awaitable<void> close() {
    beast::error_code ec;
    if constexpr (kTls) {
      expireAfter(kTlsShutdownTimeout);
      co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline_ = Clock::time_point::max();
    timer_.cancel();
    socket().shutdown(tcp::socket::shutdown_send, ec);
    socket().close(ec);
  }

  // Reads and writes give up at deadline_. One timer per connection checks it lazily:
  // moving the deadline is a store, and the timer is armed again only when it fires early.
  void expireAfter(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    if (timerArmed_) return;
    timerArmed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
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
    socket().cancel(ignored);
  }

  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timerArmed_ = false;
  bool waitingForRequest_ = false;
  bool answered_ = false;
  beast::flat_buffer buffer_;
  std::string remote_;
  ServeContext& context_;
};

}  // namespace ndfs::routes::detail
