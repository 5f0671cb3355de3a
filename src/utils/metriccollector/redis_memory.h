// One Redis memory query: connect, authenticate, select, INFO "memory", and read the
// host's total system memory from the reply. Each call opens and closes its own
// client, so calls are independent and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors/error.h"

namespace ndfs::metriccollector {

// The time limits of one query; a host that never answers is given up after
// connect + io at most.
struct QueryLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds io{3000};  // each read and each write
};

// Reads the first line beginning with "total_system_memory:" of an INFO reply.
// Errors: "cannot find total_system_memory value" when no line has the key;
// "get memory size failed: <parse error>" when its value is not a signed 64-bit
// decimal integer.
ndfs::Error parseSystemMemory(std::string_view infoReply, int64_t& out);

// Queries `address` ("host:port") with `password` (none when empty) and database `db`
// (selected when above 0). Logs the start of the query at info level (never the
// password) and a failure at warning level ("获取内存失败: <error>\n"); returns 0 on
// failure. Every client-side failure (connect, AUTH, SELECT, INFO) has the text
// "execute INFO failed: <client error>".
int64_t getRedisNodeSystemMemorySize(const std::string& address, const std::string& password,
                                     int db, const QueryLimits& limits = {});

}  // namespace ndfs::metriccollector
