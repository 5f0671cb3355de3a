// The command table and the dispatcher: maps a request target to a registered command,
// checks the callback headers of asynchronous commands, runs the command and writes the
// synchronous reply or delivers the asynchronous one to the callback URL. Asynchronous
// commands whose handlers block run on a bounded pool of workers (kCommandWorkers, with
// kCommandQueue waiting); when both are taken the request is answered 503. In an orderly
// stop, StopCommands answers the commands still queued or running at its deadline. The table is
// filled on the start-up thread and read without locks once serving starts; dispatch
// is safe from any number of connection threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "objects/agent_request.h"
#include "objects/record.h"
#include "utils/errors/error.h"
#include "utils/file/health_check.h"
#include "utils/threads/worker_pool.h"

namespace ndfs::routes {

// "/api/v1": only its length is used; the characters are never compared.
inline constexpr std::size_t kApiBaseLength = 7;
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char* kHeaderCallbackUrl = "callbackurl";
inline constexpr const char* kHeaderTaskUuid = "taskuuid";
// Says why a request was refused where the body must stay as it is (null).
inline constexpr const char* kErrorHeader = "X-Ndfs-Error";

// Asynchronous commands run at once on at most this many workers; this many more wait for
// a worker. Past that a command is answered 503 with the body null.
inline constexpr std::size_t kCommandWorkers = 16;
inline constexpr std::size_t kCommandQueue = 64;

// A command handler: the reply record, or null for the default success reply. May throw.
using AgentHandler =
    std::function<std::unique_ptr<ndfs::objects::Record>(const ndfs::objects::AgentRequest&)>;

// The default reply record.
struct ResponseHeader : ndfs::objects::Record {
  bool Success = false;
  std::string Error;
  ResponseHeader(bool success, std::string error) : Success(success), Error(std::move(error)) {}
  void WriteJson(ndfs::json::Writer& w) const override;
};

// What the engine sends back for one request. `written` stays false when nothing was
// written; the engine then answers 404 "404 page not found".
struct HttpReply {
  bool written = false;
  int status = 404;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
};

// A request as it reaches the dispatcher: the snapshot, and the failure to read its
// body (absent when the body was read whole).
struct IncomingRequest {
  ndfs::objects::AgentRequest request;
  ndfs::Error bodyError;
};

// How an asynchronous command's handler runs. A blocking handler (driver calls, outside
// programs, health checks) runs on a worker of the command pool with a snapshot of the
// request. An acknowledging handler reads no body, never blocks and returns at once: it
// runs on the request's own thread with the request less its body, so it needs no thread
// and no body is ever kept for it.
enum class HandlerKind { kBlocking, kAcknowledge };

// Makes a command's reply record, in the command's own form, for a command that did not
// finish: Success false and `error`.
using FailedReply = std::function<std::unique_ptr<ndfs::objects::Record>(std::string error)>;

// The command wrapper that registerHandler builds around a handler; blocking handlers
// run on `pool`.
using CommandWrapper =
    std::function<void(const IncomingRequest&, HttpReply&, ndfs::threads::WorkerPool& pool)>;

struct handlerWrap {
  std::string path;
  CommandWrapper handler;
  bool async = false;
};

// The command table: command path (exact text) -> command.
extern std::map<std::string, handlerWrap> commandHandlers;

// Registers one command. Throws ndfs::Abort("duplicate handler for the path[<path>]")
// when the path is taken; logs "a command path[<path>] is registered" otherwise.
// `failed` makes the reply of a blocking command that a stop answers (default: a
// ResponseHeader).
void registerHandler(const std::string& path, AgentHandler handler, bool async,
                     HandlerKind kind = HandlerKind::kBlocking, FailedReply failed = nullptr);

// Registers the agent's nine commands, all asynchronous; /connect, /umount,
// /storage/connect and /storage/metadata/restore only acknowledge. /ping checks the mount
// point with `health`.
void registerAgentHandlers(const ndfs::file::HealthCheckOptions& health = {});

// The process's pool for blocking commands; never destroyed.
ndfs::threads::WorkerPool& CommandPool();

// Handles one request that no route took; a blocking command goes to `pool`. An
// asynchronous command without its callbackurl or taskuuid header is answered 400 with
// the body null and the reason in the header kErrorHeader. Throws
// std::out_of_range for a target shorter than the API base path: the engine's crash
// recovery answers 500.
void dispatchCommand(const IncomingRequest& incoming, HttpReply& reply,
                     ndfs::threads::WorkerPool& pool = CommandPool());

// Writes a synchronous reply: the JSON text of `response`, itself encoded as a JSON
// string, status 200.
void writeSyncReply(const ndfs::objects::Record& response, HttpReply& reply);
// The same for a text response (the immediate reply of an asynchronous command is "").
void writeSyncReply(std::string_view response, HttpReply& reply);

// Hands `response` over for delivery to the callback URL named in `request` and returns
// at once (see utils/http/delivery.h): up to three attempts, a 404 answer counts as
// delivered, a final failure is logged at error level.
void postAsyncReply(const ndfs::objects::Record& response,
                    const ndfs::objects::AgentRequest& request);

// The reply's error for a command that a stop answered.
inline constexpr const char* kStoppedError = "agent stopped before the command finished";

// For an orderly stop, once no new connection is accepted: waits until every command
// accepted for the worker pool (queued or running) has handed its reply to delivery, or
// until `deadline`. Then each command left is answered at once with its reply record's
// form, Success false and kStoppedError, and logged with its task; a queued one never
// runs, and a running one is left to finish (what it started is not stopped) but its own
// reply is not sent. Returns "commands answered as stopped: <n> (<r> running, <q>
// queued)", or an empty text when none was left. ndfs::http::StopDelivery then sees to the replies.
std::string StopCommands(std::chrono::steady_clock::time_point deadline);

// Runs `task` at once on a detached thread of its own (a parked one when free, see
// ndfs::threads::TaskThreads): the engine's work off its event loop. Throws
// std::system_error when no thread can start.
void StartThread(std::function<void()> task);

}  // namespace ndfs::routes
