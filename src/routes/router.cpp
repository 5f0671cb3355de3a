#include "routes/router.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "docs/swagger.h"
#include "routes/access_token.h"
#include "routes/dispatch.h"
#include "routes/tls_context.h"
#include "utils/log/log.h"
#include "utils/strings/escape.h"
#include "utils/strings/percent.h"

namespace ndfs::routes {
namespace {

// The security settings in force; written by ConfigureSecurity before serving.
struct Security {
  std::optional<AccessToken> token;
  std::optional<TlsFiles> tls;
  bool clientCertificates = false;
};
Security security;

Reply jsonNull(int status) {
  Reply reply;
  reply.status = status;
  reply.contentType = kJsonContentType;
  reply.body = "null";
  return reply;
}

// At most kLoggedRequestBytes of a request value, marked when cut.
constexpr std::size_t kLoggedRequestBytes = 256;
std::string shortened(std::string_view text) {
  if (text.size() <= kLoggedRequestBytes) return std::string(text);
  return std::string(text.substr(0, kLoggedRequestBytes)) + "...";
}

bool isDocumentPath(std::string_view path) {
  return path == "/swagger" || path.starts_with("/swagger/");
}

// The path part of a request target, percent escapes decoded, for the document routes.
std::string decodedPath(std::string_view target) {
  return ndfs::strings::PercentDecodeLenient(target.substr(0, target.find('?')));
}

Reply serveDocument(const std::string& target, const std::string& path) {
  Reply reply;
  if (path == "/swagger") {
    reply.status = 301;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<a href=\"/swagger/\">Moved Permanently</a>.\n\n";
    reply.headers.emplace_back("Location", "/swagger/");
    return reply;
  }
  ndfs::docs::StaticAnswer answer = ndfs::docs::ServeSwagger(target);
  reply.status = answer.status;
  reply.contentType = std::move(answer.contentType);
  reply.body = std::move(answer.body);
  return reply;
}

// Whether dispatching this request may block its thread: a synchronous command runs its
// handler there, and an asynchronous command whose body could not be read delivers its
// failure there, retries and pauses included. Everything else only logs, answers and
// starts a task.
bool mayBlock(const IncomingRequest& incoming) {
  const std::string& target = incoming.request.url;
  if (target.size() < kApiBaseLength) return false;
  const auto it = commandHandlers.find(target.substr(kApiBaseLength));
  if (it == commandHandlers.end()) return false;
  return !it->second.async || static_cast<bool>(incoming.bodyError);
}

Reply dispatch(const IncomingRequest& incoming) {
  HttpReply dispatched;
  dispatchCommand(incoming, dispatched);
  Reply reply;
  if (!dispatched.written) {
    // The dispatcher wrote nothing: the framework's own not-found answer.
    reply.status = 404;
    reply.contentType = "text/plain";
    reply.body = "404 page not found";
    return reply;
  }
  reply.status = dispatched.status;
  reply.contentType = std::move(dispatched.contentType);
  reply.body = std::move(dispatched.body);
  reply.headers = std::move(dispatched.headers);
  return reply;
}

// Dispatches on a thread of its own and answers from there, so that the transport's
// loop goes on serving meanwhile.
void dispatchOffLoop(std::shared_ptr<IncomingRequest> incoming, const Responder& respond) {
  auto work = [incoming, respond] {
    try {
      respond(dispatch(*incoming));
    } catch (...) {
      respond.Fail(std::current_exception());
    }
  };
  try {
    StartThread(work);
  } catch (const std::system_error& e) {
    // Better a loop held up for one request than a request left unanswered.
    ndfs::log::Errorf("unable to start a request thread: {}; serving it on the loop thread",
                      e.what());
    work();
  }
}

// Answers 401 and returns true when a token is required and `request` lacks it.
bool refusedWithoutToken(const Request& request, const Responder& respond) {
  if (!security.token || security.token->Accepts(request.Header("authorization"))) return false;
  // The presented text is never logged: it may be a token of another system. The
  // request line is cut short, so that refused callers cannot fill the log.
  ndfs::log::Warnf("request {} {} from {} refused: no valid bearer token",
                   ndfs::strings::Escaped(shortened(request.method)),
                   ndfs::strings::Escaped(shortened(request.target)), request.remote);
  Reply refused = jsonNull(401);
  refused.headers.emplace_back("WWW-Authenticate", "Bearer");
  respond(std::move(refused));
  return true;
}

void route(Request request, Responder respond) {
  if (refusedWithoutToken(request, respond)) return;
  // Only a target that starts so or holds an escape can be a document path once decoded.
  if (request.method == "GET" && (request.target.starts_with("/swagger") ||
                                  request.target.find('%') != std::string::npos)) {
    const std::string path = decodedPath(request.target);
    if (isDocumentPath(path)) {
      respond(serveDocument(request.target, path));
      return;
    }
  }
  auto incoming = std::make_shared<IncomingRequest>();
  incoming->request.method = std::move(request.method);
  incoming->request.url = std::move(request.target);
  incoming->request.headers = std::move(request.headers);
  incoming->request.body = std::move(request.body);
  if (request.bodyIncomplete) incoming->bodyError = ndfs::NewError("unexpected EOF");
  if (mayBlock(*incoming)) {
    dispatchOffLoop(std::move(incoming), respond);
    return;
  }
  respond(dispatch(*incoming));
}

// The security settings of `config`: the token read from its file, the TLS files named
// (not yet read). Fails, naming the setting, when the token file cannot be used or the
// TLS settings do not go together.
ndfs::Error loadSecurity(const ndfs::config::Configuration& config, Security& out) {
  const auto& settings = config.Security;
  if (!settings.TokenFile.empty()) {
    AccessToken token;
    if (auto err = AccessToken::Load(settings.TokenFile, token)) return err;
    out.token = token;
  }
  const bool tls = !settings.TlsCertFile.empty() || !settings.TlsKeyFile.empty();
  if (tls && (settings.TlsCertFile.empty() || settings.TlsKeyFile.empty())) {
    return ndfs::NewError("security.tlsCertFile and security.tlsKeyFile must be set together");
  }
  if (!settings.ClientCAFile.empty() && !tls) {
    return ndfs::NewError(
        "security.clientCAFile needs security.tlsCertFile and security.tlsKeyFile");
  }
  if (tls) {
    out.tls = TlsFiles{settings.TlsCertFile, settings.TlsKeyFile, settings.ClientCAFile};
    out.clientCertificates = !settings.ClientCAFile.empty();
  }
  return {};
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::shared_ptr<Engine> InitRouter(const ndfs::file::HealthCheckOptions& health) {
  registerAgentHandlers(health);
  return std::make_shared<Engine>(route);
}

ndfs::Error CheckSecurity(const ndfs::config::Configuration& config) {
  Security checked;
  if (auto err = loadSecurity(config, checked)) return err;
  if (checked.tls) {
    if (auto context = detail::MakeServerTlsContext(*checked.tls); !context) return context.error();
  }
  return {};
}

ndfs::Error ConfigureSecurity(Engine& engine, const ndfs::config::Configuration& config) {
  security = Security{};
  Security loaded;
  if (auto err = loadSecurity(config, loaded)) return err;
  if (loaded.tls) {
    if (auto err = engine.EnableTls(*loaded.tls)) return err;
  }
  security = std::move(loaded);
  if (security.token) {
    ndfs::log::Infof("the command API requires a bearer token (security.tokenFile)");
  }
  if (security.tls) {
    ndfs::log::Infof("the command API serves TLS{}",
                     security.clientCertificates ? " and requires client certificates" : "");
  }
  return {};
}

ndfs::Result<std::unique_ptr<Engine>> NewGuardedEngine(RequestHandler handler,
                                                       EngineOptions options) {
  if (security.token) {
    handler = [inner = std::move(handler)](Request request, Responder respond) {
      if (refusedWithoutToken(request, respond)) return;
      inner(std::move(request), std::move(respond));
    };
  }
  auto engine = std::make_unique<Engine>(std::move(handler), options);
  // Client certificates exist only in TLS; a token goes over TLS when the API's does.
  if (security.tls && (security.token || security.clientCertificates)) {
    if (auto err = engine->EnableTls(*security.tls)) return err;
  }
  return engine;
}

ndfs::Error Serve(Engine& engine, const std::string& addr,
                  const std::function<void()>& onListening) {
  std::string host;
  int port = -1;
  if (auto err = SplitListenAddress(addr, host, port)) return err;
  if (!isLoopback(host) && !security.token && !security.clientCertificates) {
    ndfs::log::Warnf(
        "the command API listens on {} and accepts any caller: set security.tokenFile or "
        "security.clientCAFile to authenticate callers",
        addr);
  }
  if (const ndfs::Result<int> bound = engine.Bind(host, port); !bound) return bound.error();
  if (onListening) onListening();
  return engine.ListenAfterBind();
}

}  // namespace ndfs::routes
