#include "routes/engine.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>

#include "docs/swagger.h"
#include "routes/dispatch.h"
#include "utils/log/log.h"

namespace ndfs::routes {
namespace {

// Requests one connection may carry before the server closes it; high enough that a
// client keeping its connection alive rarely has to open a new one.
constexpr std::size_t kKeepAliveMaxRequests = 10000;

// Runs every connection on a thread of its own, so that slow or idle keep-alive
// connections never wait for a free worker. shutdown() waits for all of them, because
// they use the server that owns this queue.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++active_;
    }
    try {
      StartThread([this, task] { run(*task); });
    } catch (const std::system_error& e) {
      // Better a slow accept loop than a connection left unanswered.
      ndfs::log::Errorf(
          "unable to start a connection thread: {}; serving it on the accepting thread", e.what());
      run(*task);
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void run(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      // The library's own handlers do not throw; nothing may end the process from here.
    }
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t active_ = 0;  // guarded by mu_
};

// When the current request's handling began, for the access log. Each connection has
// its own thread and serves its requests one after the other.
thread_local std::chrono::steady_clock::time_point requestStart;
thread_local bool requestStarted = false;

std::string localTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string formatLatency(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::mutex stdoutMu;

void accessLog(const httplib::Request& req, const httplib::Response& res) {
  try {
    std::chrono::nanoseconds latency{0};
    if (requestStarted) latency = std::chrono::steady_clock::now() - requestStart;
    requestStarted = false;
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string line = fmt::format(
        "[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", localTime("%Y/%m/%d - %H:%M:%S"),
        res.status, formatLatency(latency), req.remote_addr, req.method, target);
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

// Crash recovery: whatever a request's own thread threw becomes a 500 with an empty body
// and a report on standard error; the connection and the process go on.
void recoverFromCrash(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  const std::string report =
      fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n", localTime("%Y/%m/%d - %H:%M:%S"),
                  req.method, req.target, exceptionText(ep));
  std::fwrite(report.data(), 1, report.size(), stderr);
  res.status = 500;
  res.body.clear();
  res.headers.erase("Content-Type");
}

// Answers that nothing filled in: the plain not-found text for 404, null for 413.
httplib::Server::HandlerResponse fillEmptyError(const httplib::Request&, httplib::Response& res) {
  if (!res.body.empty() || res.has_header("Content-Type"))
    return httplib::Server::HandlerResponse::Unhandled;
  if (res.status == 404) {
    res.set_content("404 page not found", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (res.status == 413) {
    res.set_content("null", kJsonContentType);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

bool isDocumentPath(const std::string& path) {
  return path == "/swagger" || path.starts_with("/swagger/");
}

// Methods whose body the library reads; the others reach the dispatcher before routing.
bool hasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Headers the library adds to the request itself; they did not come from the client.
bool isLibraryHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

void serveCommand(const httplib::Request& req, httplib::Response& res, std::string body,
                  ndfs::Error bodyError) {
  IncomingRequest incoming;
  incoming.request.method = req.method;
  incoming.request.url = req.target;
  for (const auto& [name, value] : req.headers) {
    if (!isLibraryHeader(name)) incoming.request.headers.emplace_back(name, value);
  }
  incoming.request.body = std::move(body);
  incoming.bodyError = std::move(bodyError);

  HttpReply reply;
  dispatchCommand(incoming, reply);
  res.headers.erase("Content-Type");
  if (!reply.written) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType);
}

void refuseLargeBody(const httplib::Request& req, httplib::Response& res) {
  ndfs::log::Warnf("request body of {} exceeds {} bytes, refused", req.target,
                   kMaxRequestBodyBytes);
  res.status = 413;
  res.set_content("null", kJsonContentType);
}

// Reads the body without ever holding more than the limit, then dispatches. A body over
// the limit is read to its end and dropped, so the connection stays usable.
void serveWithBody(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
  std::string body;
  bool tooLarge = false;
  auto keep = [&](const char* data, std::size_t n) {
    if (tooLarge) return true;
    if (body.size() + n > kMaxRequestBodyBytes) {
      tooLarge = true;
      std::string().swap(body);
      return true;
    }
    body.append(data, n);
    return true;
  };
  bool ok = true;
  const bool chunked =
      strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
  if (!chunked && !req.has_header("Content-Length")) {
    // A request with neither a length nor chunks has no body; the library would
    // otherwise wait for the client to close the connection.
  } else if (req.is_multipart_form_data()) {
    // Parts are not decoded into commands; they only count against the limit.
    std::size_t seen = 0;
    ok = reader([](const httplib::MultipartFormData&) { return true; },
                [&](const char*, std::size_t n) {
                  seen += n;
                  tooLarge = tooLarge || seen > kMaxRequestBodyBytes;
                  return true;
                });
  } else {
    ok = reader(keep);
  }
  if (tooLarge || res.status == 413) {
    refuseLargeBody(req, res);
    return;
  }
  ndfs::Error bodyError;
  if (!ok)
    bodyError =
        ndfs::NewError(res.status == 415 ? "unsupported content encoding" : "unexpected EOF");
  res.status = -1;
  serveCommand(req, res, std::move(body), std::move(bodyError));
}

}  // namespace

// The library's server with access to its listening socket, so that the listen backlog
// can be raised above the library's small fixed value.
class Engine::Server : public httplib::Server {
 public:
  int ListeningSocket() const { return svr_sock_; }

  // Like stop(), which does nothing until the accept loop has started: closing the
  // socket here also ends a loop that has not started yet.
  void CloseListeningSocket() {
    const int sock = svr_sock_.exchange(-1);
    if (sock >= 0) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

Engine::Engine() : server_(std::make_unique<Server>()) {
  Server& s = *server_;
  s.new_task_queue = [] { return new ThreadPerConnection; };
  s.set_tcp_nodelay(true);
  // The library would also set SO_REUSEPORT, which lets a second agent bind the same port
  // without an error; only the address is reused here, so a taken port fails to bind.
  s.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_keep_alive_max_count(kKeepAliveMaxRequests);
  s.set_payload_max_length(kMaxRequestBodyBytes);
  s.set_logger(accessLog);
  s.set_exception_handler(recoverFromCrash);
  s.set_error_handler(httplib::Server::HandlerWithResponse(fillEmptyError));

  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    requestStarted = true;
    if (req.method == "GET" && isDocumentPath(req.path))
      return httplib::Server::HandlerResponse::Unhandled;
    if (hasBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    serveCommand(req, res, std::string(), ndfs::Error());
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Get("/swagger", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/swagger/");
    res.set_content("<a href=\"/swagger/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
  });
  s.Get("/swagger/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    ndfs::docs::StaticAnswer answer = ndfs::docs::ServeSwagger(req.target);
    res.status = answer.status;
    if (answer.contentType.empty()) {
      res.body = std::move(answer.body);
    } else {
      res.set_content(std::move(answer.body), answer.contentType);
    }
  });

  s.Post(".*", serveWithBody);
  s.Put(".*", serveWithBody);
  s.Patch(".*", serveWithBody);
  s.Delete(".*", serveWithBody);
}

Engine::~Engine() = default;

int Engine::Bind(const std::string& host, int port, ndfs::Error& err) {
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  const std::string shown = fmt::format("{}:{}", host, port);
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(bindHost);
  } else if (!server_->bind_to_port(bindHost, port)) {
    bound = -1;
  }
  if (bound < 0) {
    const int code = errno;
    err = ndfs::NewError(
        fmt::format("listen tcp {}: {}", shown,
                    code != 0 ? ndfs::ErrnoText(code) : std::string("unable to bind")));
    return -1;
  }
  // Many clients may connect at once; the library's own backlog is tiny.
  ::listen(server_->ListeningSocket(), SOMAXCONN);
  boundAddr_ = fmt::format("{}:{}", host, bound);
  return bound;
}

ndfs::Error Engine::ListenAfterBind() {
  if (server_->listen_after_bind()) return {};
  return ndfs::NewError(fmt::format("http server on {} stopped", boundAddr_));
}

void Engine::Stop() { server_->CloseListeningSocket(); }

}  // namespace ndfs::routes
