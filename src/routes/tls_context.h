// The server side of TLS for the engine: an OpenSSL context made from the certificate
// chain, the private key and the optional client CA of TlsFiles. Part of the transport,
// not of its interface. Making a context is safe from any thread; the context is then
// shared, read-only, by every TLS connection of one engine.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "routes/engine.h"
#include "utils/errors/result.h"

namespace ndfs::routes::detail {

// TLS 1.2 or later. With a client CA, every client must present a certificate signed by
// it. The private key is taken only from a file that is safe to hold a secret (see
// os::ReadSecretFile). Fails with "tls <certificate|private key|client CA> <path>:
// <reason>", or "tls private key <key> does not match certificate <cert>".
ndfs::Result<std::unique_ptr<boost::asio::ssl::context>> MakeServerTlsContext(
    const TlsFiles& files);

}  // namespace ndfs::routes::detail
