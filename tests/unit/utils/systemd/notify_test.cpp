// Notify against a real datagram socket bound where NOTIFY_SOCKET points, as the service
// manager binds it: a path, or an abstract name written "@name".
#include "utils/systemd/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace ndfs::systemd {
namespace {

// A bound receiving socket; `address` is what NOTIFY_SOCKET names it by.
struct Receiver {
  int fd = -1;
  std::string address;

  explicit Receiver(const std::string& notifyAddress) : address(notifyAddress) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + address.size();
    if (address[0] == '@') {
      at.sun_path[0] = '\0';
    } else {
      ++length;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), length), 0) << std::strerror(errno);
    timeval wait{60, 0};  // a bound only: the datagram is already queued when read
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Receiver() { ::close(fd); }

  std::string Next() {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<std::size_t>(n));
  }
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("notify_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(NotifyTest, SendsEachStateAsOneDatagram) {
  const std::string addresses[] = {
      (dir_ / "notify").string(),
      "@ndfs-notify-test-" + std::to_string(getpid()),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Receiver receiver(address);
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    EXPECT_FALSE(Notify(kReady));
    EXPECT_FALSE(Notify(kStopping));
    EXPECT_EQ(receiver.Next(), "READY=1");
    EXPECT_EQ(receiver.Next(), "STOPPING=1");
  }
}

TEST_F(NotifyTest, DoesNothingOutsideANotifyService) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notify(kReady));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(Notify(kReady));
}

TEST_F(NotifyTest, ReportsAnAddressItCannotUse) {
  struct Case {
    const char* name;
    std::string address;
    const char* reason;
  };
  const Case cases[] = {
      {"relative path", "run/notify", "not a Unix socket address"},
      {"too long for a socket address", "/" + std::string(200, 'x'), "not a Unix socket address"},
      {"nobody listening", (dir_ / "absent").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    const ndfs::Error err = Notify(kReady);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("unable to notify the service manager of READY=1"),
              std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace ndfs::systemd
