#include "routes/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "controllers/commands.h"
#include "objects/messages.h"
#include "routes/task_threads.h"
#include "utils/errors/err.h"
#include "utils/http/delivery.h"
#include "utils/http/log_text.h"
#include "utils/json/json_writer.h"
#include "utils/log/log.h"
#include "utils/metriccollector/agent_metrics.h"

namespace ndfs::routes {

std::map<std::string, handlerWrap> commandHandlers;

namespace {

using ndfs::objects::AgentRequest;
using ndfs::objects::Record;

// A thread that finished its task waits this long for the next one, so that starting a
// command (or a connection) rarely has to create a thread.
constexpr std::chrono::seconds kTaskThreadIdleTime{30};

void startDetached(std::function<void()> task) {
  // Never destroyed: its threads may still run while the process exits.
  static TaskThreads* threads = new TaskThreads(kTaskThreadIdleTime);
  threads->Start(std::move(task));
}

ThreadStarter& threadStarter() {
  static ThreadStarter starter = startDetached;
  return starter;
}

void writeJsonNull(int status, HttpReply& reply) {
  reply.written = true;
  reply.status = status;
  reply.contentType = kJsonContentType;
  reply.body = "null";
}

// The text of whatever a handler threw.
std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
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

// The background task of one asynchronous command. It sees only the snapshot.
void runAsyncCommand(const std::string& path, const AgentHandler& handler,
                     const AgentRequest& request) {
  try {
    std::unique_ptr<Record> response = orDefault(handler(request));
    ndfs::metriccollector::CountCommand(path, resultOf(*response));
    postAsyncReply(*response, request);
    return;
  } catch (...) {
    const std::string message = failureText(std::current_exception());
    // The failure, the command it ended, and where the task was when it caught it.
    const ndfs::Error failure =
        ndfs::errors::Errorf(ndfs::NewError(message), "command[path:{}] failed", path);
    ndfs::log::Warnf("{}\ncommand[path:{}] failed{}\n", message, path, failure.Text());
    ndfs::metriccollector::CountCommand(path, "failure");
    try {
      postAsyncReply(ResponseHeader(false, message), request);
    } catch (...) {
      ndfs::log::Errorf("command[path:{}] failed: {}", path, failureText(std::current_exception()));
    }
  }
}

CommandWrapper wrapCommand(std::string path, AgentHandler handler, bool async) {
  return [path = std::move(path), handler = std::move(handler), async](
             const IncomingRequest& incoming, HttpReply& reply) {
    const AgentRequest& request = incoming.request;
    if (incoming.bodyError) {
      ndfs::log::Warnf("unable to dump the http request[url:{}], {}", request.url,
                       incoming.bodyError.Text());
      ResponseHeader failed(false, incoming.bodyError.Text());
      if (async) {
        // Nothing is written: the request is answered as not found once delivery is over.
        postAsyncReply(failed, request);
      } else {
        writeSyncReply(failed, reply);
      }
      return;
    }
    if (ndfs::log::Enabled(ndfs::log::Level::Debug)) {
      ndfs::log::Write(ndfs::log::Level::Debug,
                       fmt::format("[RECV] {}, body: {}", request.url, request.body),
                       {{"callbackurl", ndfs::http::LoggedUrl(request.Header(kHeaderCallbackUrl))},
                        {"taskuuid", request.Header(kHeaderTaskUuid)}});
    }
    if (!async) {
      writeSyncReply(*orDefault(handler(request)), reply);
      return;
    }
    writeSyncReply(std::string_view(), reply);
    try {
      StartThread(
          [path, handler, snapshot = request] { runAsyncCommand(path, handler, snapshot); });
    } catch (const std::system_error& e) {
      ndfs::log::Errorf("unable to start the task of command[path:{}]: {}", path, e.what());
      ndfs::metriccollector::CountCommand(path, "rejected");
      writeJsonNull(503, reply);
    }
  };
}

}  // namespace

void ResponseHeader::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  w.Key("success").Bool(Success);
  w.Key("error").String(Error);
  w.EndObject();
}

void StartThread(std::function<void()> task) { threadStarter()(std::move(task)); }

void SetThreadStarterForTesting(ThreadStarter starter) {
  threadStarter() = starter ? std::move(starter) : ThreadStarter(startDetached);
}

void registerHandler(const std::string& path, AgentHandler handler, bool async) {
  if (commandHandlers.count(path) != 0) {
    throw ndfs::Abort(fmt::format("duplicate handler for the path[{}]", path));
  }
  handlerWrap wrap{path, wrapCommand(path, std::move(handler), async), async};
  ndfs::log::Infof("a command path[{}] is registered", path);
  commandHandlers.emplace(path, std::move(wrap));
}

void registerAgentHandlers() {
  namespace c = ndfs::controllers;
  registerHandler("/ping", c::Ping, true);
  registerHandler("/connect", c::Connect, true);
  registerHandler("/clone", c::Clone, true);
  registerHandler("/storage/connect", c::ConnectStorage, true);
  registerHandler("/mount", c::Mount, true);
  registerHandler("/umount", c::UMount, true);
  registerHandler("/setQuota", c::SetQuota, true);
  registerHandler("/storage/metadata/backup", c::SetupStorageMetadataBackup, true);
  registerHandler("/storage/metadata/restore", c::RestoreStorageMetadata, true);
}

void dispatchCommand(const IncomingRequest& incoming, HttpReply& reply) {
  const std::string& target = incoming.request.url;
  ndfs::log::Infof("request url:{}", target);
  // Throws std::out_of_range when the target is shorter than the base path.
  const std::string path = target.substr(kApiBaseLength);

  auto it = commandHandlers.find(path);
  if (it == commandHandlers.end()) {
    ndfs::log::Warnf("no plugin registered the path[{}], drop it", path);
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
        return;
      }
    }
  }
  command.handler(incoming, reply);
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
