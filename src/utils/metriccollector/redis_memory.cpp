/*
 * Performs one memory query per call on a fresh hiredis connection: getRedisNodeSystemMemorySize
 * splits the address, connects within the connect limit, sets the I/O limit and hands the open
 * client to getSystemMemory, which sends AUTH and SELECT only when configured, then INFO memory,
 * and passes the reply text to parseSystemMemory. Each failure becomes an ndfs::Error wrapped as
 * "execute INFO failed", is logged, and yields 0. The unique_ptr deleters free the context and
 * reply on every path.
 */
#include "utils/metriccollector/redis_memory.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>

#include "utils/log/log.h"

namespace ndfs::metriccollector {
namespace {

constexpr std::string_view kTotalSystemMemoryKey = "total_system_memory:";

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Client = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Splits milliseconds into whole seconds and leftover microseconds: 1500 ms becomes 1 s and 500000
// us.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(ws) - begin + 1);
}

// Parses like a strict base-10 signed 64-bit conversion: an optional sign, digits only.
ndfs::Error parseInt64(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";
  // Checked before from_chars so a blank, a lone sign, a second sign or any space is a syntax
  // error, never a range error.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return ndfs::NewError(quoted + "invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side allows one more: "-9223372036854775808" passes while "9223372036854775808"
  // is out of range; longer overflows are reported by from_chars itself.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
    return ndfs::NewError(quoted + "value out of range");
  }
  // Negating in unsigned arithmetic before the cast turns a magnitude of 2^63 into the minimum
  // int64 without signed overflow.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

// The text of a failed exchange: a reply error from the server, else the client's own.
std::string clientErrorText(redisContext* client, redisReply* reply) {
  // A server error reply is checked first so its message wins over the client's own error state.
  if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
    return std::string(reply->str, reply->len);
  }
  if (client->err != 0) return client->errstr;
  if (reply != nullptr) return "unexpected reply type " + std::to_string(reply->type);
  return "no reply";
}

ndfs::Error commandError(redisContext* client, redisReply* reply) {
  return ndfs::WrapError(ndfs::NewError(clientErrorText(client, reply)), "execute INFO failed");
}

// Runs one command given as separate arguments; a failure is an "execute INFO failed"
// error since the whole exchange exists to run INFO.
ndfs::Error runCommand(redisContext* client, std::initializer_list<std::string_view> args,
                       Reply& reply) {
  // Passing lengths makes each argument binary-safe without a terminating NUL; the viewed strings
  // must stay alive until redisCommandArgv returns.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Resetting frees the previous command's reply, so one Reply object serves AUTH, SELECT and INFO
  // in turn.
  reply.reset(static_cast<redisReply*>(
      redisCommandArgv(client, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply || reply->type == REDIS_REPLY_ERROR) return commandError(client, reply.get());
  return {};
}

// The INFO exchange on an open client, with the session set-up done first.
ndfs::Error getSystemMemory(redisContext* client, const std::string& password, int db,
                            int64_t& out) {
  Reply reply;
  if (!password.empty()) {
    if (auto err = runCommand(client, {"AUTH", password}, reply)) return err;
  }
  if (db > 0) {
    // A named local because the string_view argument points into it for the duration of the call.
    std::string dbText = std::to_string(db);
    if (auto err = runCommand(client, {"SELECT", dbText}, reply)) return err;
  }
  if (auto err = runCommand(client, {"INFO", "memory"}, reply)) return err;
  if (reply->type != REDIS_REPLY_STRING) {
    return commandError(client, reply.get());
  }
  return parseSystemMemory(std::string_view(reply->str, reply->len), out);
}

}  // namespace

ndfs::Error parseSystemMemory(std::string_view infoReply, int64_t& out) {
  size_t start = 0;
  // Splits on '\n' only, leaving a trailing '\r' for trimSpace; the last segment without a newline
  // is still examined before the break.
  while (start <= infoReply.size()) {
    size_t end = infoReply.find('\n', start);
    std::string_view line = infoReply.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.substr(0, kTotalSystemMemoryKey.size()) == kTotalSystemMemoryKey) {
      std::string_view value = line.substr(kTotalSystemMemoryKey.size());
      // Text after a further ':' is dropped before trimming, so "total_system_memory:1024\r"
      // yields 1024.
      value = trimSpace(value.substr(0, value.find(':')));
      if (auto err = parseInt64(value, out)) {
        return ndfs::WrapError(err, "get memory size failed");
      }
      return {};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ndfs::NewError("cannot find total_system_memory value");
}

int64_t getRedisNodeSystemMemorySize(const std::string& address, const std::string& password,
                                     int db, const QueryLimits& limits) {
  ndfs::log::Infof("start get redis node system memory size {} {} {}", address, "", db);
  ndfs::Error err;
  int64_t value = 0;
  // The last colon splits host and port; without one the whole address is the host and the port
  // stays 0, as it also does when the port text does not start with digits.
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = 0;
  if (colon != std::string::npos) {
    std::string portText = address.substr(colon + 1);
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
  }
  Client client(redisConnectWithTimeout(host.c_str(), port, toTimeval(limits.connect)));
  if (!client) {
    err = ndfs::WrapError(ndfs::NewError("cannot allocate redis context"), "execute INFO failed");
  } else if (client->err != 0) {
    err = commandError(client.get(), nullptr);
  } else if (redisSetTimeout(client.get(), toTimeval(limits.io)) != REDIS_OK) {
    err = commandError(client.get(), nullptr);
  } else {
    err = getSystemMemory(client.get(), password, db, value);
  }
  // The connection is closed before the outcome is logged.
  client.reset();
  if (err) {
    ndfs::log::Warnf("获取内存失败: {}\n", err);
    return 0;
  }
  return value;
}

}  // namespace ndfs::metriccollector
