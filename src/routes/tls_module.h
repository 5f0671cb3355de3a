// TLS lives in a module of its own, ndfs-tls.so, that the agent loads the first time it
// needs OpenSSL: to serve TLS, or to digest the access token. Linked into the binary,
// OpenSSL alone would be a fifth of an idle agent's resident memory, and most agents
// use neither. The module is built with the binary and speaks its types; the binary
// exports its symbols so that the module shares its logger, its asio state and the
// connection code.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "routes/engine.h"
#include "utils/errors/result.h"

namespace ndfs::routes::detail {

class ConnectionBase;
struct ServeContext;

// TLS serving for one engine, made from its certificate, key and client CA.
class TlsServing {
 public:
  virtual ~TlsServing() = default;
  // A connection that speaks TLS on `socket`, served like a plain one.
  virtual std::shared_ptr<ConnectionBase> Accept(boost::asio::ip::tcp::socket socket,
                                                 ServeContext& context) = 0;
};

class TlsModule {
 public:
  // Fails with an error naming the file that cannot be used.
  virtual ndfs::Result<std::unique_ptr<TlsServing>> Serve(const TlsFiles& files) const = 0;
  // The SHA-256 digest of `text`; nothing when OpenSSL fails to make it.
  virtual std::optional<std::array<unsigned char, 32>> Sha256(std::string_view text) const = 0;

 protected:
  ~TlsModule() = default;  // the module's one instance lives as long as the process
};

// The file name of the module. It is looked for next to the binary (a build tree), then
// in ../lib/ndfs from the binary's directory (an installed agent).
inline constexpr std::string_view kTlsModuleName = "ndfs-tls.so";

// The module, loaded on the first call and kept for good. Fails, also on every later
// call, with "unable to load the TLS module: <why>".
ndfs::Result<const TlsModule*> LoadTlsModule();

}  // namespace ndfs::routes::detail

// The module's one entry point: its instance, or nullptr when `version` is not the one
// the module was built for.
extern "C" const ndfs::routes::detail::TlsModule* ndfs_tls_module(const char* version);
