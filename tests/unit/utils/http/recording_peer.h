// Test peers for the callback client and the dispatcher: an HTTP server on 127.0.0.1
// that records every POST and answers by path, a helper that captures standard error,
// and a raw socket client for requests that ordinary clients will not send.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ndfs::testing {

// Generous bound for things that happen in the background; never a timing assertion.
inline constexpr auto kEventually = std::chrono::seconds(30);

// Records POSTs and answers them by path:
//   /status/<code>  answers with that status and the body "answer <code>";
//   /json           answers 200 with the JSON body {"ok":true};
//   /hang           never answers until the peer is destroyed.
class RecordingPeer {
 public:
  struct Post {
    std::string path;
    httplib::Headers headers;  // as received, with the library's REMOTE_*/LOCAL_* entries
    std::string body;
    int remotePort = 0;
    bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  RecordingPeer() {
    server_.Post(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int status = std::stoi(req.matches[1]);
      res.status = status;
      res.set_content("answer " + std::to_string(status), "text/plain");
    });
    server_.Post("/json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"ok":true})", "application/json");
    });
    server_.Post("/hang", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      res.status = 200;
    });
    server_.set_tcp_nodelay(true);
    // Stopping waits for connections kept alive by the client under test; keep that short.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("peer cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~RecordingPeer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    // stop() does nothing before the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Post> Posts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    posts_.clear();
  }

  // Waits (bounded by kEventually) until at least `n` POSTs arrived, and returns all of them.
  std::vector<Post> WaitForPosts(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kEventually, [&] { return posts_.size() >= n; });
    return posts_;
  }

 private:
  void record(const httplib::Request& req) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back({req.path, req.headers, req.body, req.remote_port});
    }
    cv_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;  // guarded by mu_
  bool released_ = false;    // guarded by mu_
};

// Sends standard error (or another descriptor) to a file while it lives, so that tests
// can read what was logged.
class StderrCapture {
 public:
  explicit StderrCapture(int target = 2) : target_(target) {
    char name[] = "/tmp/ndfs-capture-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::fflush(nullptr);
    saved_ = ::dup(target_);
    ::dup2(fd_, target_);
  }
  ~StderrCapture() {
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::fflush(nullptr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits (bounded by kEventually) until `needle` was written; returns whether it was.
  bool WaitFor(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // How often `needle` occurs in what was written so far.
  std::size_t Count(const std::string& needle) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }

 private:
  int target_;
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Writes `request` as is to 127.0.0.1:`port` and returns everything the server sends
// until it closes the connection or stays silent for a while.
inline std::string RawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ndfs::testing
