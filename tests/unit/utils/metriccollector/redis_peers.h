// Redis peers on loopback for the exporter's tests: a real redis-server with a
// password, a scripted RESP peer for replies a real server never sends, and listeners
// that never answer (one accepts the TCP handshake but stays silent, one is so full
// that connecting hangs). Each owns its process or sockets and releases them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ndfs::testing {

inline int listenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

inline int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port that was free a moment ago (closed again at once).
inline int FreeLoopbackPort() {
  int port = 0;
  close(listenLoopback(1, &port));
  return port;
}

// A real redis-server on 127.0.0.1 with `password` (none when empty), started from a
// temporary configuration and stopped by the destructor. `extraConfig` lines are added
// to the configuration; `sentinel` starts it as a Redis Sentinel.
class RedisServerProcess {
 public:
  explicit RedisServerProcess(const std::string& password, const std::string& extraConfig = "",
                              bool sentinel = false) {
    char pattern[] = "/tmp/redis_peer_XXXXXX";
    dir_ = mkdtemp(pattern);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreeLoopbackPort();
      std::ofstream conf(dir_ + "/redis.conf");
      conf << "bind 127.0.0.1\nport " << port_ << "\ndir " << dir_
           << "\nsave \"\"\nappendonly no\ndaemonize no\nlogfile " << dir_ << "/redis.log\n";
      if (!password.empty()) conf << "requirepass " << password << "\n";
      conf << extraConfig;
      conf.close();
      pid_t pid = fork();
      if (pid == 0) {
        std::string confPath = dir_ + "/redis.conf";
        execlp("redis-server", "redis-server", confPath.c_str(), sentinel ? "--sentinel" : nullptr,
               static_cast<char*>(nullptr));
        _exit(127);
      }
      if (waitUntilListening(pid)) pid_ = pid;
    }
    if (pid_ <= 0) throw std::runtime_error("redis-server did not start");
  }
  ~RedisServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // What redis-cli reads for `field` in INFO memory.
  std::string InfoMemoryField(const std::string& password, const std::string& field) const {
    std::string command = "redis-cli -p " + std::to_string(port_) + " --no-auth-warning" +
                          (password.empty() ? "" : " -a '" + password + "'") + " INFO memory";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    pclose(pipe);
    auto at = text.find(field + ":");
    if (at == std::string::npos) return "";
    auto end = text.find_first_of("\r\n", at);
    return text.substr(at + field.size() + 1, end - at - field.size() - 1);
  }

 private:
  bool waitUntilListening(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return false;  // exited: port taken?
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A RESP peer that answers INFO with a scripted body and every other command with +OK.
// Stands in for replies a real Redis never gives (no total_system_memory line, a
// value that is not a number).
class ScriptedRedisPeer {
 public:
  explicit ScriptedRedisPeer(std::string infoBody) : infoBody_(std::move(infoBody)) {
    listenFd_ = listenLoopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedisPeer() {
    stop_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string buffer;
      char chunk[1024];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        std::vector<std::string> args;
        while (takeCommand(buffer, args)) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            std::string joined;
            for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
            commands_.push_back(joined);
          }
          std::string reply =
              args.empty() || args[0] != "INFO"
                  ? "+OK\r\n"
                  : "$" + std::to_string(infoBody_.size()) + "\r\n" + infoBody_ + "\r\n";
          if (write(fd, reply.data(), reply.size()) < 0) break;
        }
      }
      close(fd);
    }
  }
  // Takes one complete RESP array of bulk strings off the front of `buffer`.
  static bool takeCommand(std::string& buffer, std::vector<std::string>& args) {
    args.clear();
    size_t pos = 0;
    auto line = [&](std::string& out) {
      auto end = buffer.find("\r\n", pos);
      if (end == std::string::npos) return false;
      out = buffer.substr(pos, end - pos);
      pos = end + 2;
      return true;
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return false;
    int count = std::atoi(head.c_str() + 1);
    for (int i = 0; i < count; ++i) {
      std::string len;
      if (!line(len)) return false;
      size_t size = static_cast<size_t>(std::atoi(len.c_str() + 1));
      if (buffer.size() < pos + size + 2) return false;
      args.push_back(buffer.substr(pos, size));
      pos += size + 2;
    }
    buffer.erase(0, pos);
    return true;
  }

  std::string infoBody_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;  // guarded by mu_
  std::thread thread_;
};

// A listener that never accepts. With `hangConnect` its one-place queue is filled first,
// so the kernel drops further handshakes and connecting hangs until the client's limit;
// otherwise connecting succeeds and the peer stays silent until the read limit.
class SilentListener {
 public:
  explicit SilentListener(bool hangConnect) {
    listenFd_ = listenLoopback(0, &port_);
    if (hangConnect) filler_ = connectLoopback(port_);
  }
  ~SilentListener() {
    if (filler_ >= 0) close(filler_);
    close(listenFd_);
  }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace ndfs::testing
