#include "ndfsctl/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ndfs::ctl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEventually = std::chrono::seconds(30);

// A listening socket on 127.0.0.1 (IPv4 only) with a kernel-chosen port.
class Ipv4Listener {
 public:
  Ipv4Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Ipv4Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

Endpoint endpoint(const std::string& text) {
  Endpoint e;
  EXPECT_FALSE(ParseEndpoint(text, e)) << text;
  return e;
}

TEST(AgentConnection, TakesTheLocalAddressOfTheRouteThatReachedTheAgent) {
  Ipv4Listener agent;
  // "localhost" may resolve to ::1 first; the agent only listens on IPv4, and the
  // connection (with the callback address) must follow the address that answered.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    AgentConnection c;
    const ndfs::Error err =
        AgentConnection::Open(endpoint(host + ":" + std::to_string(agent.port())),
                              Clock::now() + kEventually, c);
    ASSERT_FALSE(err) << host << ": " << err.Text();
    EXPECT_EQ(c.LocalAddress(), "127.0.0.1") << host;
    EXPECT_EQ(c.AgentAddress(), "127.0.0.1") << host;
    const int fd = c.Release();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(c.Release(), -1);
    ::close(fd);
  }
}

TEST(AgentConnection, NamesTheAddressThatRefused) {
  int port = 0;
  {
    Ipv4Listener gone;  // a port that was free a moment ago
    port = gone.port();
  }
  AgentConnection c;
  const std::string text = AgentConnection::Open(endpoint("127.0.0.1:" + std::to_string(port)),
                                                 Clock::now() + kEventually, c)
                               .Text();
  EXPECT_EQ(text, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(c.Release(), -1);
}

}  // namespace
}  // namespace ndfs::ctl
