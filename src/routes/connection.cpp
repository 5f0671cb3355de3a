/*
 * Holds the helpers the connection coroutine uses outside the socket. Access lines are buffered
 * per loop thread and flushed once per loop turn, crash reports go to standard error, and replies
 * are serialised as HTTP/1.1. WaitFor suspends the coroutine until a PendingReply is completed
 * from any thread, then resumes it on its own executor.
 */
#include "routes/connection.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>

#include "utils/time/local_second.h"

namespace ndfs::routes::detail {
namespace {

// The local time for the access log and crash reports.
std::string_view localTime() {
  // One formatter per thread, so no lock is needed around it.
  thread_local ndfs::timeutil::LocalSecondText text("%Y/%m/%d - %H:%M:%S");
  return text.At(std::time(nullptr));
}

void appendLatency(fmt::memory_buffer& out, std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  char text[32];
  fmt::format_to_n_result<char*> end{};
  // The unit follows the magnitude: 1500 ns is written as 1.500µs, and 2.5e9 ns as 2.500s.
  if (ns < 1e3) {
    end = fmt::format_to_n(text, sizeof text, "{}ns", d.count());
  } else if (ns < 1e6) {
    end = fmt::format_to_n(text, sizeof text, "{:.3f}µs", ns / 1e3);
  } else if (ns < 1e9) {
    end = fmt::format_to_n(text, sizeof text, "{:.3f}ms", ns / 1e6);
  } else {
    end = fmt::format_to_n(text, sizeof text, "{:.3f}s", ns / 1e9);
  }
  // format_to_n reports the untruncated size, so the size is clamped to the buffer; the column is
  // right-aligned to 13 characters.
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

}  // namespace

void FlushAccessLines() noexcept {
  AccessLines& lines = accessLines;
  // The flag is cleared first, so the next AccessLog posts a fresh flush even when this call finds
  // nothing to write.
  lines.flushPosted = false;
  if (lines.pending.size() == 0) return;
  {
    std::lock_guard<std::mutex> lock(stdoutMu);
    std::fwrite(lines.pending.data(), 1, lines.pending.size(), stdout);
    std::fflush(stdout);
  }
  lines.pending.clear();
}

void AccessLog(const asio::any_io_executor& loop, int status, std::chrono::nanoseconds latency,
               std::string_view remote, std::string_view method,
               std::string_view target) noexcept {
  try {
    AccessLines& lines = accessLines;
    auto out = std::back_inserter(lines.pending);
    fmt::format_to(out, "[HTTP] {} | {:3d} | ", localTime(), status);
    appendLatency(lines.pending, latency);
    fmt::format_to(out, " | {:>15} | {:<7} \"{}\"\n", remote, method, target);
    // Past 64 KiB the lines are written now, which bounds what one busy loop turn can hold.
    if (lines.pending.size() >= kAccessLinesHeld) {
      FlushAccessLines();
    } else if (!lines.flushPosted) {
      lines.flushPosted = true;
      asio::post(loop, [] { FlushAccessLines(); });
    }
  } catch (...) {
    // When formatting or allocation fails, the held lines are dropped instead of retried, which
    // keeps the function noexcept.
    accessLines.pending.clear();
  }
}

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportCrash(std::string_view method, std::string_view target,
                 const std::exception_ptr& failure) noexcept {
  try {
    const std::string report = fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n",
                                           localTime(), method, target, ExceptionText(failure));
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

std::string Serialise(const Reply& reply, bool keepAlive, bool head) {
  std::string text;
  text.reserve(128 + reply.body.size());
  // The reason phrase comes from Beast's table for the numeric status; for example, 404 gives "Not
  // Found".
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
  // The length is the body's size even when head leaves the body out, as a HEAD reply requires.
  fmt::format_to(std::back_inserter(text), "Content-Length: {}\r\n", reply.body.size());
  text += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) text += reply.body;
  return text;
}

asio::awaitable<void> WaitFor(const std::shared_ptr<PendingReply>& pending) {
  // An answer already there returns at once; otherwise OnDone either stores the resume or, if
  // Complete got there first, posts it straight away.
  if (pending->Done()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The completion handler may be move-only while OnDone takes a copyable std::function, so
        // the handler lives in a shared_ptr that the lambda copies.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        pending->OnDone(executor, [resume] { (*resume)(); });
      },
      asio::use_awaitable);
}

}  // namespace ndfs::routes::detail
