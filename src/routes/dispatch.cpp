#include "routes/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "config/config.h"
#include "controllers/commands.h"
#include "objects/messages.h"
#include "routes/running_commands.h"
#include "utils/errors/err.h"
#include "utils/http/delivery.h"
#include "utils/json/json_writer.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"
#include "utils/strings/escape.h"
#include "utils/strings/mask.h"
#include "utils/threads/guarded.h"
#include "utils/threads/task_threads.h"

namespace ndfs::routes {

std::map<std::string, handlerWrap> commandHandlers;

namespace {

using ndfs::objects::AgentRequest;
using ndfs::objects::Record;
using ndfs::threads::WorkerPool;

// At most this much of a request body reaches the debug line of a received command.
constexpr std::size_t kMaxLoggedBody = 4096;

// A thread that finished its work waits this long for more, so that a busy agent rarely
// has to create one.
constexpr std::chrono::seconds kThreadIdleTime{30};

ndfs::threads::TaskThreads& engineThreads() {
  // Never destroyed: its threads may still run while the process exits.
  static auto* threads = new ndfs::threads::TaskThreads("a request", kThreadIdleTime);
  return *threads;
}

RunningCommands& runningCommands() {
  // Never destroyed: tasks may still hold tickets while the process exits.
  static auto* commands = new RunningCommands;
  return *commands;
}

// A reply of type Rsp that says the command failed with `error`.
template <class Rsp>
std::unique_ptr<Record> failedAs(std::string error) {
  auto rsp = std::make_unique<Rsp>();
  rsp->Success = false;
  rsp->Error = std::move(error);
  return rsp;
}

void writeJsonNull(int status, HttpReply& reply) {
  reply.written = true;
  reply.status = status;
  reply.contentType = kJsonContentType;
  reply.body = "null";
}

// "success" or "failure", as the reply record says: the result of a command's metric.
const char* resultOf(const Record& response) {
  bool success = true;
  if (const auto* rsp = dynamic_cast<const ndfs::objects::AgentRsp*>(&response)) {
    success = rsp->Success;
  } else if (const auto* header = dynamic_cast<const ResponseHeader*>(&response)) {
    success = header->Success;
  }
  return success ? "success" : "failure";
}

std::unique_ptr<Record> orDefault(std::unique_ptr<Record> response) {
  if (!response) response = std::make_unique<ResponseHeader>(true, "");
  return response;
}

// What delivering a reply needs of its request: the URL and the two callback headers.
// The body and the other headers stay behind, so nothing large is held while a reply is
// delivered (retries included), and an acknowledging command never holds a body at all.
AgentRequest deliveryPart(const AgentRequest& request) {
  AgentRequest part;
  part.method = request.method;
  part.url = request.url;
  part.headers = {{kHeaderCallbackUrl, request.Header(kHeaderCallbackUrl)},
                  {kHeaderTaskUuid, request.Header(kHeaderTaskUuid)}};
  return part;
}

// The debug line of a received command: at most kMaxLoggedBody bytes of its body, escaped,
// with the full size when it was cut; the callback URL's credentials masked.
void logReceived(const AgentRequest& request) {
  if (!ndfs::log::Enabled(ndfs::log::Level::Debug)) return;
  std::string message =
      fmt::format("[RECV] {}, body: {}", ndfs::strings::Escaped(request.url),
                  ndfs::strings::EscapedPrefix(request.body, kMaxLoggedBody));
  if (request.body.size() > kMaxLoggedBody) {
    fmt::format_to(std::back_inserter(message), " ({} bytes in all)", request.body.size());
  }
  ndfs::log::Write(ndfs::log::Level::Debug, std::move(message),
                   {{"callbackurl", ndfs::strings::MaskUrl(request.Header(kHeaderCallbackUrl))},
                    {ndfs::log::kTaskField, request.Header(kHeaderTaskUuid)}});
}

// Whether `ticket` (absent for a command that only acknowledges) still lets the command
// send its own reply; when a stop answered it already, says so in the log.
bool ownsReply(const RunningCommands::Ticket& ticket, const std::string& path,
               const AgentRequest& replyTo) {
  if (!ticket || RunningCommands::Finish(ticket)) return true;
  ndfs::log::Write(ndfs::log::Level::Info,
                   fmt::format("command[path:{}] finished after the stop answered it; its own "
                               "reply is not sent",
                               path),
                   {{"taskuuid", replyTo.Header(kHeaderTaskUuid)}});
  return false;
}

// One asynchronous command: runs the handler on its snapshot, lets go of the body once the
// handler is done with it, and hands the reply over for delivery. On a worker, or on the
// request's own thread for a command that only acknowledges.
void runAsyncCommand(const std::string& path, const AgentHandler& handler, AgentRequest request,
                     const RunningCommands::Ticket& ticket = nullptr) {
  const AgentRequest replyTo = deliveryPart(request);
  // Every line the command's work logs on this thread names its task.
  const ndfs::log::TaskScope task(request.Header(kHeaderTaskUuid));
  try {
    std::unique_ptr<Record> response = orDefault(handler(request));
    request = AgentRequest();
    if (!ownsReply(ticket, path, replyTo)) return;
    ndfs::metriccollector::CountCommand(path, resultOf(*response));
    postAsyncReply(*response, replyTo);
    return;
  } catch (...) {
    request = AgentRequest();
    const std::string message = ndfs::threads::FailureText(std::current_exception());
    // The failure, the command it ended, and where the task was when it caught it, on
    // one line (the logger joins the lines of the stack). The message may carry request
    // values: escaped, a line feed of theirs reads as "\n", not as a break.
    const std::string logged = ndfs::strings::Escaped(message);
    const ndfs::Error failure =
        ndfs::errors::Errorf(ndfs::NewError(logged), "command[path:{}] failed", path);
    ndfs::log::Warnf("{}\ncommand[path:{}] failed{}\n", logged, path, failure.Text());
    if (!ownsReply(ticket, path, replyTo)) return;
    ndfs::metriccollector::CountCommand(path, "failure");
    try {
      postAsyncReply(ResponseHeader(false, message), replyTo);
    } catch (...) {
      ndfs::log::Errorf(
          "command[path:{}] failed: {}", path,
          ndfs::strings::Escaped(ndfs::threads::FailureText(std::current_exception())));
    }
  }
}

// The failed replies of a stop, by command path; filled with the command table.
std::map<std::string, FailedReply>& failedReplies() {
  static auto* replies = new std::map<std::string, FailedReply>;
  return *replies;
}

CommandWrapper wrapCommand(std::string path, AgentHandler handler, bool async, HandlerKind kind) {
  return [path = std::move(path), handler = std::move(handler), async, kind](
             const IncomingRequest& incoming, HttpReply& reply, WorkerPool& pool) {
    const AgentRequest& request = incoming.request;
    if (incoming.bodyError) {
      ndfs::log::Warnf("unable to dump the http request[url:{}], {}",
                       ndfs::strings::Escaped(request.url),
                       ndfs::strings::Escaped(incoming.bodyError.Text()));
      ResponseHeader failed(false, incoming.bodyError.Text());
      if (async) {
        // Nothing is written: the request is answered as not found once delivery is over.
        postAsyncReply(failed, request);
      } else {
        writeSyncReply(failed, reply);
      }
      return;
    }
    logReceived(request);
    if (!async) {
      writeSyncReply(*orDefault(handler(request)), reply);
      return;
    }
    if (kind == HandlerKind::kAcknowledge) {
      // Nothing to wait for: the reply is handed to the delivery loop at once, so the
      // command needs no thread and keeps no body.
      runAsyncCommand(path, handler, deliveryPart(request));
      writeSyncReply(std::string_view(), reply);
      return;
    }
    RunningCommands::Ticket ticket = runningCommands().Accept(path, deliveryPart(request));
    const ndfs::Error refused =
        pool.TrySubmit([path, handler, snapshot = request, ticket]() mutable {
          // A command that a stop answered while it waited does not run.
          if (!RunningCommands::Begin(ticket)) return;
          runAsyncCommand(path, handler, std::move(snapshot), ticket);
        });
    if (refused) {
      ndfs::log::Warnf("unable to start the task of command[path:{}]: {}", path, refused.Text());
      ndfs::metriccollector::CountCommand(path, "rejected");
      writeJsonNull(503, reply);
      return;
    }
    writeSyncReply(std::string_view(), reply);
  };
}

}  // namespace

void ResponseHeader::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  w.Key("success").Bool(Success);
  w.Key("error").String(Error);
  w.EndObject();
}

void StartThread(std::function<void()> task) { engineThreads().Start(std::move(task)); }

WorkerPool& CommandPool() {
  // Never destroyed: its workers may still run while the process exits.
  static auto* pool = new WorkerPool("command", kCommandWorkers, kCommandQueue, kThreadIdleTime);
  return *pool;
}

std::string StopCommands(std::chrono::steady_clock::time_point deadline) {
  RunningCommands& commands = runningCommands();
  if (commands.WaitNone(deadline)) return {};
  std::size_t running = 0;
  std::size_t queued = 0;
  for (const RunningCommands::Unfinished& left : commands.ClaimAll()) {
    (left.running ? running : queued) += 1;
    ndfs::log::Write(ndfs::log::Level::Warning,
                     fmt::format("command[path:{}] is answered as stopped: it was still {}",
                                 left.path, left.running ? "running" : "queued"),
                     {{"taskuuid", left.replyTo.Header(kHeaderTaskUuid)}});
    const auto failed = failedReplies().find(left.path);
    std::unique_ptr<Record> reply = failed != failedReplies().end() && failed->second
                                        ? failed->second(kStoppedError)
                                        : std::make_unique<ResponseHeader>(false, kStoppedError);
    ndfs::metriccollector::CountCommand(left.path, "failure");
    ndfs::threads::RunGuarded("answering a command as stopped",
                              [&] { postAsyncReply(*reply, left.replyTo); });
  }
  if (running + queued == 0) return {};
  return fmt::format("commands answered as stopped: {} ({} running, {} queued)", running + queued,
                     running, queued);
}

void registerHandler(const std::string& path, AgentHandler handler, bool async,
                     HandlerKind kind, FailedReply failed) {
  if (commandHandlers.count(path) != 0) {
    throw ndfs::Abort(fmt::format("duplicate handler for the path[{}]", path));
  }
  failedReplies()[path] = std::move(failed);
  handlerWrap wrap{path, wrapCommand(path, std::move(handler), async, kind), async};
  ndfs::log::Infof("a command path[{}] is registered", path);
  commandHandlers.emplace(path, std::move(wrap));
}

void registerAgentHandlers(const ndfs::file::HealthCheckOptions& health) {
  namespace c = ndfs::controllers;
  constexpr HandlerKind kAck = HandlerKind::kAcknowledge;
  constexpr HandlerKind kBlocks = HandlerKind::kBlocking;
  namespace o = ndfs::objects;
  // A ping that did not finish still echoes the configuration, as a failed ping does.
  const FailedReply failedPing = [](std::string error) {
    auto rsp = failedAs<o::PingRsp>(std::move(error));
    static_cast<o::PingRsp&>(*rsp).Config =
        ndfs::config::ConfigToJson(ndfs::config::dfsConfig, /*includeSecrets=*/false);
    return rsp;
  };
  registerHandler(
      "/ping", [health](const AgentRequest& request) { return c::Ping(request, health); }, true,
      kBlocks, failedPing);
  registerHandler("/connect", c::Connect, true, kAck);
  registerHandler("/clone", c::Clone, true, kBlocks, failedAs<o::CloneRsp>);
  registerHandler("/storage/connect", c::ConnectStorage, true, kAck);
  registerHandler("/mount", c::Mount, true, kBlocks, failedAs<o::MountRsp>);
  registerHandler("/umount", c::UMount, true, kAck);
  registerHandler("/setQuota", c::SetQuota, true, kBlocks, failedAs<o::SetQuotaRsp>);
  registerHandler("/storage/metadata/backup", c::SetupStorageMetadataBackup, true, kBlocks,
                  failedAs<o::BackupRsp>);
  registerHandler("/storage/metadata/restore", c::RestoreStorageMetadata, true, kAck);
}

void dispatchCommand(const IncomingRequest& incoming, HttpReply& reply, WorkerPool& pool) {
  const std::string& target = incoming.request.url;
  // From its arrival on, every line about the command names its task (a command that only
  // acknowledges also runs here).
  const ndfs::log::TaskScope task(incoming.request.Header(kHeaderTaskUuid));
  ndfs::log::Infof("request url:{}", ndfs::strings::Escaped(target));
  // Throws std::out_of_range when the target is shorter than the base path.
  const std::string path = target.substr(kApiBaseLength);

  auto it = commandHandlers.find(path);
  if (it == commandHandlers.end()) {
    ndfs::log::Warnf("no plugin registered the path[{}], drop it", ndfs::strings::Escaped(path));
    writeJsonNull(404, reply);
    return;
  }
  const handlerWrap& command = it->second;
  if (command.async) {
    for (const char* header : {kHeaderCallbackUrl, kHeaderTaskUuid}) {
      if (incoming.request.Header(header).empty()) {
        ndfs::log::Warnf(
            "no field '{}' found in the HTTP header but the plugin registers the path[{}] as an "
            "async command",
            header, path);
        ndfs::metriccollector::CountCommand(path, "rejected");
        writeJsonNull(400, reply);
        reply.headers.emplace_back(kErrorHeader, fmt::format("missing header {}", header));
        return;
      }
    }
  }
  command.handler(incoming, reply, pool);
}

void writeSyncReply(const Record& response, HttpReply& reply) {
  reply.written = true;
  reply.status = 200;
  reply.contentType = kJsonContentType;
  reply.body = ndfs::json::Quote(ndfs::objects::ToJson(response));
}

void writeSyncReply(std::string_view response, HttpReply& reply) {
  reply.written = true;
  reply.status = 200;
  reply.contentType = kJsonContentType;
  reply.body = ndfs::json::Quote(ndfs::json::Quote(response));
}

void postAsyncReply(const Record& response, const AgentRequest& request) {
  // Only what the callback needs is copied out of the request (never its body); the
  // delivery loop makes the tries, so this returns at once.
  ndfs::http::Deliver(ndfs::http::Callback{
      request.Header(kHeaderCallbackUrl),
      {{kHeaderTaskUuid, request.Header(kHeaderTaskUuid)},
       {ndfs::http::HEADER_TRIGGER_URL, request.url}},
      ndfs::objects::ToJson(response),
      nullptr,
  });
}

}  // namespace ndfs::routes
