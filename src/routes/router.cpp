#include "routes/router.h"

#include <fmt/format.h>

#include <charconv>

#include "routes/dispatch.h"
#include "routes/engine.h"

namespace ndfs::routes {

std::shared_ptr<Engine> InitRouter() {
  auto engine = std::make_shared<Engine>();
  registerAgentHandlers();
  return engine;
}

ndfs::Error Serve(Engine& engine, const std::string& addr,
                  const std::function<void()>& onListening) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return ndfs::NewError(fmt::format("listen tcp: address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string portText = addr.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return ndfs::NewError(fmt::format("listen tcp: address {}: invalid port", addr));
  }
  ndfs::Error err;
  if (engine.Bind(host, port, err) < 0) return err;
  if (onListening) onListening();
  return engine.ListenAfterBind();
}

}  // namespace ndfs::routes
