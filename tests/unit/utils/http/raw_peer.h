// A raw-socket callback peer on 127.0.0.1 for answers that a well-behaved server would
// never send: it reads each request's head and body, then writes a fixed head and a
// body made by a generator until the generator ends or the client goes away. In "hang"
// mode it accepts connections and never reads or answers. One thread serves the peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ndfs::testing {

class RawPeer {
 public:
  // Fills `out` with the next piece of the body; returns false when the body has ended.
  using BodyGenerator = std::function<bool(std::string& out)>;

  RawPeer(std::string head, BodyGenerator body) : head_(std::move(head)), body_(std::move(body)) {
    start();
  }

  // A peer that accepts and never answers.
  static RawPeer Hanging() { return RawPeer(); }

  ~RawPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }

  // Requests whose head was read (or, when hanging, connections accepted).
  int Requests() const { return requests_.load(); }

  // A hanging peer closes what it holds and from now on closes each connection at once.
  void Release() { release_ = true; }

 private:
  RawPeer() : hanging_(true) {
    start();
  }

  void start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1024) != 0) {
      throw std::runtime_error("raw peer cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    while (!stop_) {
      if (release_ && !held_.empty()) {
        for (int fd : held_) ::close(fd);
        held_.clear();
      }
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (hanging_) {
        ++requests_;
        if (release_) {
          ::close(conn);
        } else {
          held_.push_back(conn);
        }
        continue;
      }
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    // The head, then as many body bytes as Content-Length announces.
    std::string in;
    char buf[16384];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      headEnd = in.find("\r\n\r\n");
    }
    std::size_t length = 0;
    const std::size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < headEnd) length = std::stoul(in.substr(cl + 16));
    while (in.size() < headEnd + 4 + length) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (!sendAll(conn, head_)) return;
    std::string piece;
    while (!stop_ && body_(piece)) {
      if (!sendAll(conn, piece)) return;  // the client stopped reading and closed
      piece.clear();
    }
  }

  static bool sendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string head_;
  BodyGenerator body_;
  bool hanging_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> requests_{0};
  std::vector<int> held_;  // owned by the peer's thread until it ends
};

}  // namespace ndfs::testing
