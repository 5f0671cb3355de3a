/*
 * Carries out one ndfsctl command from options to exit status. It reads the token, opens the
 * connection to the agent, makes a task id and its callback route, and opens the listener on that
 * connection's local address. The command is then sent on a helper thread while this thread waits
 * on the listener; a failed send cancels the wait, so the run ends at once instead of at the
 * deadline. Only after the helper is joined are both errors examined, and a result that arrived is
 * interpreted even if the send failed.
 */
#include "ndfsctl/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "ndfsctl/connection.h"
#include "ndfsctl/listener.h"
#include "ndfsctl/result.h"
#include "ndfsctl/sender.h"
#include "ndfsctl/task_id.h"
#include "ndfsctl/terminal.h"
#include "utils/time/duration.h"

namespace ndfs::ctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTokenBytes = 4096;
// White space around the token, such as the final line feed, is not part of it.
constexpr const char* kSpace = " \t\r\n\v\f";
// Longer time-outs are cut to this, so that the deadline stays within the clock's range.
constexpr std::chrono::hours kLongestWait(24 * 365);

}  // namespace

ndfs::Error ReadToken(const std::string& path, std::string& token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ndfs::ErrnoError(errno, fmt::format("cannot read the token file {}", path));
  std::string text;
  // Reads at most one byte past the limit: a file of exactly 4096 bytes passes, a longer one shows
  // as 4097 bytes read, and a huge file is never read whole.
  text.resize(kMaxTokenBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxTokenBytes) {
    return ndfs::NewError(fmt::format("the token file {} is larger than {} bytes", path,
                                      kMaxTokenBytes));
  }
  // A file of white space only counts as empty.
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    return ndfs::NewError(fmt::format("the token file {} is empty", path));
  }
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // Every byte must be printable ASCII other than space; bytes of 0x80 and above fail whether char
  // is signed or not.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return ndfs::NewError(fmt::format(
        "the token in {} holds characters a header cannot carry (blanks, controls or "
        "non-ASCII)",
        path));
  }
  token = std::move(text);
  return {};
}

int Run(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  const char* name = options.command->name;
  auto fail = [&err](const std::string& message) {
    err << "ndfsctl: " << message << "\n";
    return kExitError;
  };
  // A time-out beyond a year is cut, so now + timeout cannot overflow the steady clock.
  const auto timeout = std::min<std::chrono::nanoseconds>(options.timeout, kLongestWait);
  const Clock::time_point deadline = Clock::now() + timeout;

  CommandRequest request;
  request.agent = options.agent;
  request.path = options.command->path;
  request.body = options.body;
  request.tls = options.tls;
  if (!options.tokenFile.empty()) {
    if (ndfs::Error e = ReadToken(options.tokenFile, request.token)) return fail(e.Text());
  }
  AgentConnection connection;
  if (ndfs::Error e = AgentConnection::Open(options.agent, deadline, connection)) {
    return fail(fmt::format("cannot send {} to {}: {}", request.path, options.agent.BaseUrl(),
                            e.Text()));
  }
  if (ndfs::Error e = NewTaskId(request.taskuuid)) return fail(e.Text());
  ndfs::Result<CallbackRoute> route = CallbackRoute::New(request.taskuuid);
  if (!route) return fail(route.error().Text());
  std::unique_ptr<CallbackListener> listener;
  // The listener binds the local address of the agent connection, so the callback URL names the
  // address the agent was reached from.
  if (ndfs::Error e = CallbackListener::Open(connection.LocalAddress(), std::move(*route),
                                             listener)) {
    return fail(e.Text());
  }
  request.callbackUrl = listener->Url();
  request.agentAddress = connection.AgentAddress();
  request.socket = connection.Release();
  // What remains of the deadline, rounded up and at least 1 ms, as libcurl reads a time-out of 0
  // as none.
  request.timeout = std::max(std::chrono::milliseconds(1),
                             std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));

  // The callback may come before the agent's immediate reply has been read, so the
  // listener serves from the start while the command is sent beside it.
  ndfs::Error sendError;
  // sendError is written only by this thread and read only after join, which orders the two.
  std::thread sender([&] {
    sendError = SendCommand(request);
    if (sendError) listener->Cancel();
  });
  std::string body;
  const ndfs::Error waitError = listener->Wait(deadline, body);
  sender.join();

  if (waitError) {
    // When the send failed, its error explains the cancelled wait better than "cancelled".
    if (sendError) return fail(sendError.Text());
    if (waitError.As<TimeoutError>() != nullptr) {
      return fail(fmt::format(
          "no result for {} within {} (task {}; the agent may still be running it)", name,
          timeutil::FormatDuration(options.timeout), request.taskuuid));
    }
    return fail(waitError.Text());
  }
  // The result arrived, so the command ran even if its immediate reply was lost.
  const Outcome outcome = InterpretResult(name, body, terminal);
  out << outcome.output << std::flush;
  err << outcome.message;
  return outcome.exitCode;
}

}  // namespace ndfs::ctl
