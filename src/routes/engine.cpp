// The HTTP transport on event loops: one io_context per core, each run by one thread, an
// accepting loop with a thread of its own, and one coroutine per connection from accept
// to close. The coroutine reads a request,
// hands it to the handler and waits for the Responder without holding its loop, so a
// handler that answers from another thread never holds up the other connections.
// Whatever goes wrong inside one connection (a parser error, an exception, a peer that
// vanishes) ends that connection only; the loops keep running.
#include "routes/engine.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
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
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "routes/handoff_pool.h"
#include "routes/request_parser.h"
#include "utils/log/log.h"
#include "utils/log/safe_text.h"
#include "utils/strings/ascii.h"
#include "utils/threads/thread_memory.h"
#include "utils/time/local_second.h"

namespace ndfs::routes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ndfs::strings::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

namespace detail {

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

}  // namespace detail

void Responder::operator()(Reply reply) const {
  token_->pending().Complete(std::move(reply), nullptr);
}

void Responder::Fail(std::exception_ptr failure) const {
  token_->pending().Complete({}, std::move(failure));
}

namespace {

// Requests one connection may carry before the server closes it; high enough that a
// client keeping its connection alive rarely has to open a new one.
constexpr std::size_t kKeepAliveMaxRequests = 10000;
// The read buffer holds at most one header block or trailer part and a little more; a
// longer trailer ends the request as unreadable instead of growing the buffer.
constexpr std::size_t kMaxBufferBytes = 2 * kMaxHeaderBytes;
// The room an idle connection keeps for the next request.
constexpr std::size_t kIdleBufferBytes = 8 * 1024;
// Answers are written in slices, each of which must get through within the idle limit.
constexpr std::size_t kWriteSliceBytes = 256 * 1024;
// Connections that make a burst whose freed memory is worth handing back.
constexpr std::size_t kTrimAfterConnections = 256;
// How long a TLS peer gets to acknowledge the close of its connection.
constexpr std::chrono::seconds kTlsShutdownTimeout{5};

// The local time for the access log and crash reports.
std::string_view localTime() {
  thread_local ndfs::timeutil::LocalSecondText text("%Y/%m/%d - %H:%M:%S");
  return text.At(std::time(nullptr));
}

void appendLatency(fmt::memory_buffer& out, std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  char text[32];
  fmt::format_to_n_result<char*> end{};
  if (ns < 1e3) {
    end = fmt::format_to_n(text, sizeof text, "{}ns", d.count());
  } else if (ns < 1e6) {
    end = fmt::format_to_n(text, sizeof text, "{:.3f}µs", ns / 1e3);
  } else if (ns < 1e9) {
    end = fmt::format_to_n(text, sizeof text, "{:.3f}ms", ns / 1e6);
  } else {
    end = fmt::format_to_n(text, sizeof text, "{:.3f}s", ns / 1e9);
  }
  fmt::format_to(std::back_inserter(out), "{:>13}",
                 std::string_view(text, std::min(end.size, sizeof text)));
}

std::mutex stdoutMu;

// Access lines of one loop thread not yet written. A loop is run by one thread only, and
// the flush is posted to that loop, so under load the lines of every request answered in
// one turn of the loop go out with one write, and alone a line goes out at once.
struct AccessLines {
  fmt::memory_buffer pending;
  bool flushPosted = false;
};
thread_local AccessLines accessLines;

// Lines beyond this are written at once rather than held for the flush.
constexpr std::size_t kAccessLinesHeld = 64 * 1024;

void flushAccessLines() noexcept {
  AccessLines& lines = accessLines;
  lines.flushPosted = false;
  if (lines.pending.size() == 0) return;
  {
    std::lock_guard<std::mutex> lock(stdoutMu);
    std::fwrite(lines.pending.data(), 1, lines.pending.size(), stdout);
    std::fflush(stdout);
  }
  lines.pending.clear();
}

// One line per request on standard output, each written whole.
void accessLog(const asio::any_io_executor& loop, int status, std::chrono::nanoseconds latency,
               std::string_view remote, std::string_view method,
               std::string_view target) noexcept {
  try {
    AccessLines& lines = accessLines;
    auto out = std::back_inserter(lines.pending);
    fmt::format_to(out, "[HTTP] {} | {:3d} | ", localTime(), status);
    appendLatency(lines.pending, latency);
    fmt::format_to(out, " | {:>15} | {:<7} \"{}\"\n", remote, method, target);
    if (lines.pending.size() >= kAccessLinesHeld) {
      flushAccessLines();
    } else if (!lines.flushPosted) {
      lines.flushPosted = true;
      asio::post(loop, [] { flushAccessLines(); });
    }
  } catch (...) {
    accessLines.pending.clear();
  }
}

std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The crash-recovery report on standard error for a request whose handler failed.
void reportCrash(std::string_view method, std::string_view target,
                 const std::exception_ptr& failure) noexcept {
  try {
    const std::string report = fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n",
                                           localTime(), method, target, exceptionText(failure));
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

// Serialises a reply; HEAD replies carry the length of the body they leave out.
std::string serialise(const Reply& reply, bool keepAlive, bool head) {
  std::string text;
  text.reserve(128 + reply.body.size());
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  fmt::format_to(std::back_inserter(text), "HTTP/1.1 {} {}\r\n", reply.status,
                 std::string_view(reason.data(), reason.size()));
  if (!reply.contentType.empty()) {
    text += "Content-Type: ";
    text += reply.contentType;
    text += "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  fmt::format_to(std::back_inserter(text), "Content-Length: {}\r\n", reply.body.size());
  text += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) text += reply.body;
  return text;
}

// Waits, without holding the loop, until `pending` has its answer.
asio::awaitable<void> waitFor(const std::shared_ptr<detail::PendingReply>& pending) {
  if (pending->Done()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        pending->OnDone(executor, [resume] { (*resume)(); });
      },
      asio::use_awaitable);
}

// What every connection of one server shares. Owned by the server, which outlives them.
struct ServeContext {
  RequestHandler handler;
  EngineOptions options;
  std::atomic<bool> stopping{false};
};

// The part of a connection that the server reaches when it stops.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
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

  asio::awaitable<void> Serve() {
    std::exception_ptr failure;
    try {
      if (co_await handshake()) co_await serveRequests();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ndfs::log::Warnf("connection from {} ended: {}", remote_, exceptionText(failure));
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
      co_await stream_.async_handshake(ssl::stream_base::server,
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
      auto pending = std::make_shared<detail::PendingReply>();
      {
        // Held until the handler is back, so that what it throws is the failure reported,
        // not the Responder it dropped while unwinding.
        Responder respond(std::make_shared<detail::ResponderToken>(pending));
        try {
          context_.handler(std::move(request), respond);
        } catch (...) {
          pending->Complete({}, std::current_exception());
        }
      }
      co_await waitFor(pending);
      if (pending->failure()) {
        reportCrash(method, target, pending->failure());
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
      accessLog(stream_.get_executor(), status, latency, remote, method, target);
    }
  }

  static Reply statusOnly(int status) {
    Reply reply;
    reply.status = status;
    return reply;
  }

  static Reply tooLarge(std::string_view target) {
    ndfs::log::Warnf("request body of {} exceeds {} bytes, refused", ndfs::log::Escaped(target),
                     kMaxRequestBodyBytes);
    Reply reply;
    reply.status = 413;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = "null";
    return reply;
  }

  asio::awaitable<bool> send(const Reply& reply, bool keepAlive, bool head) {
    answered_ = true;
    const std::string text = serialise(reply, keepAlive, head);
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

// Runs one loop until it has no more work; a handler that throws does not end it. The
// loop's log lines are written once per turn of the loop rather than one by one.
void runLoop(asio::io_context& loop) {
  ndfs::log::DeferWrites([&loop] { asio::post(loop, [] { ndfs::log::FlushDeferred(); }); });
  for (;;) {
    try {
      loop.run();
      break;
    } catch (...) {
      ndfs::log::Errorf("HTTP event loop: {}", exceptionText(std::current_exception()));
    }
  }
  ndfs::log::DeferWrites(nullptr);
  flushAccessLines();
}

// The readable check comes first so that a missing file is named plainly instead of by
// OpenSSL's error queue.
ndfs::Error readableFile(std::string_view what, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return ndfs::NewError(fmt::format("tls {} {}: {}", what, path, ndfs::ErrnoText(errno)));
  }
  return {};
}

ndfs::Error tlsError(std::string_view what, const std::string& path,
                     const boost::system::error_code& ec) {
  return ndfs::NewError(fmt::format("tls {} {}: {}", what, path, ec.message()));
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
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    if (auto err = readableFile("certificate", files.certFile)) return err;
    tls->use_certificate_chain_file(files.certFile, ec);
    if (ec) return tlsError("certificate", files.certFile, ec);
    if (auto err = readableFile("private key", files.keyFile)) return err;
    tls->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) return tlsError("private key", files.keyFile, ec);
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      return ndfs::NewError(fmt::format("tls private key {} does not match certificate {}",
                                        files.keyFile, files.certFile));
    }
    if (!files.clientCAFile.empty()) {
      if (auto err = readableFile("client CA", files.clientCAFile)) return err;
      tls->load_verify_file(files.clientCAFile, ec);
      if (ec) return tlsError("client CA", files.clientCAFile, ec);
      // Tells clients which CA their certificate must come from.
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCAFile.c_str())) {
        SSL_CTX_set_client_CA_list(tls->native_handle(), names);
      }
      tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    tls_ = std::move(tls);
    return {};
  }

  bool TlsEnabled() const { return tls_ != nullptr; }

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
  using Registered = std::list<std::pair<asio::any_io_executor, std::weak_ptr<ConnectionBase>>>;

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
          // Out of descriptors and the like: pause instead of spinning on the error.
          asio::steady_timer pause(acceptContext_, std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // Everything else of the connection is made on its own loop, so this thread
        // allocates only what the loops' reactors keep for reuse per socket. Pooled for
        // good, those records would otherwise lie scattered among the freed memory of a
        // burst's connections and keep its pages resident.
        auto handOver = [this, &loop, socket = std::move(socket)]() mutable {
          try {
            if (tls_) {
              start(loop, std::make_shared<Connection<ssl::stream<tcp::socket>>>(
                              ssl::stream<tcp::socket>(std::move(socket), *tls_), context_));
            } else {
              start(loop, std::make_shared<Connection<tcp::socket>>(std::move(socket), context_));
            }
          } catch (...) {
            // Out of memory for one connection: that connection is lost, serving goes on.
            ndfs::log::Errorf("HTTP accept: {}", exceptionText(std::current_exception()));
          }
        };
        asio::post(loop, WithHandoffMemory<decltype(handOver)>{
                             std::move(handOver), HandoffAllocator<void>(&handoffs_)});
      } catch (...) {
        // Out of memory for one connection: that connection is lost, accepting goes on.
        ndfs::log::Errorf("HTTP accept: {}", exceptionText(std::current_exception()));
      }
    }
  }

  template <class C>
  void start(asio::io_context& loop, std::shared_ptr<C> connection) {
    Registered::iterator at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace_front(loop.get_executor(), connection);
      at = connections_.begin();
    }
    asio::co_spawn(
        loop,
        [this, connection, at]() -> asio::awaitable<void> {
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

  ServeContext context_;
  HandoffPool handoffs_;  // outlives the loops, which may still hold hand-overs
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  asio::io_context acceptContext_{1};  // runs only the accept loop
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<ssl::context> tls_;  // set before serving, read-only afterwards
  std::mutex mu_;
  // Keep the loops running while serving; guarded by mu_.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* guards_ = nullptr;
  Registered connections_;  // guarded by mu_
  // A burst of connections leaves freed memory that is handed back once they are all gone.
  ndfs::threads::TrimAfterBurst trim_{kTrimAfterConnections};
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

void Engine::Stop() { server_->Stop(); }

}  // namespace ndfs::routes
