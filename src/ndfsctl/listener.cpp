/*
 * Runs a single-use HTTP/1.x server on nonblocking sockets that waits for one particular POST and
 * hands back its body. Open binds a numeric address to a port the kernel picks and creates an
 * eventfd. Wait then polls the eventfd, the listening socket and every accepted connection in one
 * loop. Each Connection gathers bytes in its buffer; advance finds the end of the head, judgeHead
 * parses it and asks the CallbackRoute whether it is the awaited request, and once Content-Length
 * body bytes are in, the body is copied out and answered 200. Cancel writes to the eventfd so that
 * Wait on another thread wakes and returns.
 */
#include "ndfsctl/listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include "ndfsctl/endpoint.h"
#include "utils/os/fd.h"
#include "utils/strings/ascii.h"

namespace ndfs::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// Size of the stack buffer each recv fills, so one call reads at most 64 KiB and a larger body is
// gathered over several poll rounds.
constexpr std::size_t kReadChunk = 64 * 1024;

// Header field names may hold only these token characters; anything else, such as a space before
// the colon, makes judgeHead answer 400.
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Strips only spaces and tabs from both ends, the blanks allowed around a header value; " \tabc "
// becomes "abc".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What the head of a request decided.
struct Head {
  int status = 0;  // 0: wanted, read the body; otherwise the answer that ends the exchange
  std::size_t contentLength = 0;
  bool expectContinue = false;
};

// Parses the request line and header fields (the text before the blank line) and decides
// whether this request is the awaited callback.
Head judgeHead(std::string_view head, const CallbackRoute& route, const ListenerLimits& limits) {
  // Each line ends at '\n' with a trailing '\r' dropped, so CRLF and bare LF heads both parse; the
  // head passed in stops before the blank line, so no empty last line appears.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // At the last line find gives npos, and head is emptied instead of taking substr(npos + 1),
    // which wraps to substr(0) and would loop forever.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  }
  // Reached when the input began with the blank line, so the head is empty and has no request
  // line.
  if (lines.empty()) return {400};

  const std::string_view requestLine = lines.front();
  // Method ends at the first space and the version starts after the last; "POST /callback/x
  // HTTP/1.1" gives sp1 = 4, sp2 = 16 and target substr(5, 11) = "/callback/x". One space only
  // (sp1 == sp2) leaves a part missing.
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return {400};
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return {400};

  std::optional<std::string_view> uuid, length;
  bool chunked = false;
  Head result;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A colon at index 0 means an empty name; a line without a colon, including a folded
    // continuation line, is also refused.
    if (colon == 0 || colon == std::string_view::npos) return {400};
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
      return {400};
    }
    const std::string_view value = trim(line.substr(colon + 1));
    // Only these four names matter; any other field is accepted and ignored once its name passes
    // the token check.
    if (ndfs::strings::EqualsIgnoreCase(name, "taskuuid")) {
      if (!uuid) uuid = value;  // the first value counts
    } else if (ndfs::strings::EqualsIgnoreCase(name, "content-length")) {
      // A repeated Content-Length must carry the same text; "5" then "6" answers 400 instead of
      // choosing one.
      if (length && *length != value) return {400};
      length = value;
    } else if (ndfs::strings::EqualsIgnoreCase(name, "transfer-encoding")) {
      // Any Transfer-Encoding, whatever its value, marks the request chunked; it is refused with
      // 411 only after the route has judged it.
      chunked = true;
    } else if (ndfs::strings::EqualsIgnoreCase(name, "expect")) {
      if (!ndfs::strings::EqualsIgnoreCase(value, "100-continue")) return {417};
      result.expectContinue = true;
    }
  }
  // The route's verdict comes first, so a request for another path or task gets the route's status
  // before any body-framing error; zero from Judge means this is the awaited request.
  if (const int status = route.Judge(method, target, uuid)) return {status};
  if (chunked) return {411};
  if (length) {
    // Digits only and at most 12 of them, so the value stays below 10^12 and stoull cannot throw
    // or overflow; "-1", "+5" or "0x10" answer 400.
    if (length->empty() || length->size() > 12 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {400};
    }
    result.contentLength = std::stoull(std::string(*length));
  }
  // Without a Content-Length the length stays 0, so such a request is taken with an empty body.
  if (result.contentLength > limits.maxBodyBytes) return {413};
  return result;
}

// Reason phrases for the statuses this file sends; any other status is labelled "Error".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

void sendAll(int fd, std::string_view data) {
  // Best effort: the answers are small and fit the socket's buffer; a peer that does not
  // read them loses nothing we need.
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT makes a full socket
    // buffer end the loop with n < 0 instead of blocking Wait.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Each answer has an empty body and says Connection: close, as the connection is dropped right
// after; a 405 also names POST as the allowed method.
void answer(int fd, int status) {
  sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n",
                          status, reason(status), status == 405 ? "Allow: POST\r\n" : ""));
}

struct Connection {
  ndfs::os::UniqueFd fd;
  // Absolute instant after which Wait drops the connection without answering, however far its
  // request got.
  Clock::time_point deadline;
  // Every byte received so far, head included; the body is the part from bodyStart on.
  std::string in;
  std::optional<std::size_t> bodyStart;  // set once the head has been judged wanted
  std::size_t contentLength = 0;

  Connection(int f, Clock::time_point d) : fd(f), deadline(d) {}
};

// The end of the head (index after the blank line) or npos.
std::size_t headEnd(const std::string& in, std::size_t& headLength) {
  // The earlier blank line wins, CRLF CRLF or LF LF; for "GET / HTTP/1.1\r\n\r\n" crlf is 14, so
  // headLength is 14 and the body starts at 18.
  const std::size_t crlf = in.find("\r\n\r\n");
  const std::size_t lf = in.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    headLength = crlf;
    return crlf + 4;
  }
  if (lf != std::string::npos) {
    headLength = lf;
    return lf + 2;
  }
  return std::string::npos;
}

// kMore keeps the connection open, kDone ends Wait with the body, kClose drops the connection.
enum class Progress { kMore, kDone, kClose };

// Reads what the connection has and moves its exchange on.
Progress advance(Connection& c, const CallbackRoute& route, const ListenerLimits& limits,
                 std::string& body) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return Progress::kClose;
  // EAGAIN (woken without data) and EINTR keep the connection; any other error closes it without
  // an answer.
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Progress::kMore : Progress::kClose;
  c.in.append(buf, static_cast<std::size_t>(n));

  // The head is judged once; afterwards each call only adds body bytes.
  if (!c.bodyStart) {
    std::size_t headLength = 0;
    const std::size_t end = headEnd(c.in, headLength);
    if (end == std::string::npos) {
      // While no blank line has come, the peer may keep sending until its buffer passes
      // maxHeaderBytes, then it gets 431.
      if (c.in.size() <= limits.maxHeaderBytes) return Progress::kMore;
      answer(c.fd.Get(), 431);
      return Progress::kClose;
    }
    // The blank line can arrive in the same read as a head already too long, so its length is
    // checked again here.
    if (headLength > limits.maxHeaderBytes) {
      answer(c.fd.Get(), 431);
      return Progress::kClose;
    }
    const Head head = judgeHead(std::string_view(c.in).substr(0, headLength), route, limits);
    if (head.status != 0) {
      answer(c.fd.Get(), head.status);
      return Progress::kClose;
    }
    c.bodyStart = end;
    c.contentLength = head.contentLength;
    // 100 Continue is sent only when no body bytes have arrived yet; a client that already sent
    // body bytes did not wait for it.
    if (head.expectContinue && c.in.size() == end) {
      sendAll(c.fd.Get(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  // Body bytes so far: with bodyStart 100, contentLength 20 and 110 bytes in the buffer, have is
  // 10 and the exchange waits for more.
  const std::size_t have = c.in.size() - *c.bodyStart;
  if (have < c.contentLength) return Progress::kMore;
  if (have > c.contentLength) {
    // A second request on the same connection, or bytes the length did not announce.
    answer(c.fd.Get(), 400);
    return Progress::kClose;
  }
  // The 200 goes out before Wait returns, so the sender learns its result arrived.
  body = c.in.substr(*c.bodyStart);
  answer(c.fd.Get(), 200);
  return Progress::kDone;
}

// Rounds up so poll does not wake just before the instant and spin; the 60 s cap keeps far
// deadlines inside an int, and Wait simply polls again.
int millisUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

ndfs::Error CallbackListener::Open(const std::string& address, CallbackRoute route,
                                   std::unique_ptr<CallbackListener>& out,
                                   ListenerLimits limits) {
  // AI_NUMERICHOST refuses host names, so no name lookup happens; service "0" asks for a
  // kernel-chosen port, and only the first result is used.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), "0", &hints, &found);
  if (rc != 0) {
    return ndfs::NewError(
        fmt::format("invalid listen address {:?}: {}", address, gai_strerror(rc)));
  }
  // Frees the address list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);

  // Nonblocking, so the accept4 loop in Wait ends on an empty backlog instead of blocking.
  ndfs::os::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return ndfs::ErrnoError(errno, "cannot open the callback listener");
  if (::bind(fd.Get(), found->ai_addr, found->ai_addrlen) != 0) {
    const int code = errno;
    return ndfs::ErrnoError(code, fmt::format("cannot listen on {}", address));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return ndfs::ErrnoError(errno, "cannot listen for the callback");
  }
  // The bound address is read back to learn the kernel-chosen port; getnameinfo renders it as
  // decimal text, which atoi turns into port_.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return ndfs::ErrnoError(errno, "cannot read the callback port");
  }
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, port, sizeof port,
                    NI_NUMERICSERV) != 0) {
    return ndfs::NewError("cannot read the callback port");
  }
  // Nothing reads this counter, so once Cancel has written to it the eventfd stays readable and
  // every later Wait returns "cancelled" at once.
  ndfs::os::UniqueFd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancelFd.Valid()) return ndfs::ErrnoError(errno, "cannot create the cancel event");
  out.reset(new CallbackListener(std::move(fd), std::move(cancelFd), address, std::atoi(port),
                                 std::move(route), limits));
  return {};
}

CallbackListener::CallbackListener(ndfs::os::UniqueFd listenFd, ndfs::os::UniqueFd cancelFd,
                                   std::string address, int port, CallbackRoute route,
                                   ListenerLimits limits)
    : listenFd_(std::move(listenFd)),
      cancelFd_(std::move(cancelFd)),
      address_(std::move(address)),
      port_(port),
      route_(std::move(route)),
      limits_(limits) {}

CallbackListener::~CallbackListener() = default;

std::string CallbackListener::Url() const {
  return fmt::format("http://{}:{}{}", UrlHost(address_), port_, route_.Path());
}

void CallbackListener::Cancel() {
  // Adds 1 to the eventfd counter; the result is not checked.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(cancelFd_.Get(), &one, sizeof one);
}

ndfs::Error CallbackListener::Wait(Clock::time_point deadline, std::string& body) {
  // Accepted connections are appended, so the front is the oldest and is the one evicted when
  // full.
  std::list<Connection> conns;  // oldest first
  std::vector<pollfd> fds;
  while (true) {
    const Clock::time_point now = Clock::now();
    // The overall deadline is checked first on every turn, so a peer that keeps sending cannot
    // stretch Wait.
    if (now >= deadline) return ndfs::Error(std::make_shared<TimeoutError>());
    // Expired connections are closed by their UniqueFd without an answer.
    conns.remove_if([now](const Connection& c) { return c.deadline <= now; });

    // The poll time-out is the earliest of the overall deadline and every connection's deadline,
    // so expired connections are dropped promptly.
    Clock::time_point wake = deadline;
    fds.clear();
    // Fixed layout: entry 0 is the cancel event, 1 the listening socket, then one entry per
    // connection in list order.
    fds.push_back({cancelFd_.Get(), POLLIN, 0});
    fds.push_back({listenFd_.Get(), POLLIN, 0});
    for (const Connection& c : conns) {
      fds.push_back({c.fd.Get(), POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    const int ready = ::poll(fds.data(), fds.size(), millisUntil(wake));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ndfs::ErrnoError(errno, "waiting for the callback failed");
    }
    // Cancel wins even over data that arrived in the same round.
    if (fds[0].revents != 0) return ndfs::NewError("cancelled");

    // Connections first: their poll entries follow the list's order.
    std::size_t i = 2;
    // i moves on every step while it moves only past kept connections, and erase returns the next
    // one, so fds[i] always belongs to *it.
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      if (fds[i].revents == 0) {
        ++it;
        continue;
      }
      // The first connection to finish ends Wait; the others close when conns is destroyed.
      const Progress p = advance(*it, route_, limits_, body);
      if (p == Progress::kDone) return {};
      it = p == Progress::kClose ? conns.erase(it) : std::next(it);
    }
    // New peers are accepted after the old ones are served and are polled from the next turn on.
    if (fds[1].revents != 0) {
      while (true) {
        const int fd = ::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // An empty backlog (EAGAIN) or any other accept failure ends accepting for this turn.
        if (fd < 0) break;
        // When full, the oldest goes: a flood of idle connections cannot keep the agent
        // out for longer than it keeps making new ones.
        if (conns.size() >= limits_.maxConnections) conns.pop_front();
        conns.emplace_back(fd, Clock::now() + limits_.perConnection);
      }
    }
  }
}

}  // namespace ndfs::ctl
