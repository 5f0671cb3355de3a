#include "routes/tls_context.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fstream>

#include "utils/os/secret_file.h"

namespace ndfs::routes::detail {
namespace {

namespace ssl = boost::asio::ssl;

// A PEM key with a long chain of parameters stays far below this.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// The readable check comes first so that a missing file is named plainly instead of by
// OpenSSL's error queue.
ndfs::Error readableFile(std::string_view what, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return ndfs::NewError(fmt::format("tls {} {}: {}", what, path, ndfs::ErrnoText(errno)));
  }
  return {};
}

ndfs::Error tlsError(std::string_view what, const std::string& path,
                     const boost::system::error_code& ec) {
  return ndfs::NewError(fmt::format("tls {} {}: {}", what, path, ec.message()));
}

// The key is read once, through the secret-file checks, and handed to OpenSSL as text:
// OpenSSL opening the path again could read another file than the one checked.
ndfs::Error usePrivateKey(ssl::context& tls, const std::string& path) {
  ndfs::Result<std::string> pem = ndfs::os::ReadSecretFile(path, kMaxKeyFileBytes);
  if (!pem) return ndfs::NewError(fmt::format("tls private key {}: {}", path, pem.error().Text()));
  boost::system::error_code ec;
  tls.use_private_key(boost::asio::buffer(*pem), ssl::context::pem, ec);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (ec) return tlsError("private key", path, ec);
  return {};
}

}  // namespace

ndfs::Result<std::unique_ptr<ssl::context>> MakeServerTlsContext(const TlsFiles& files) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  boost::system::error_code ec;
  if (auto err = readableFile("certificate", files.certFile)) return err;
  tls->use_certificate_chain_file(files.certFile, ec);
  if (ec) return tlsError("certificate", files.certFile, ec);
  if (auto err = usePrivateKey(*tls, files.keyFile)) return err;
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return ndfs::NewError(fmt::format("tls private key {} does not match certificate {}",
                                      files.keyFile, files.certFile));
  }
  if (!files.clientCAFile.empty()) {
    if (auto err = readableFile("client CA", files.clientCAFile)) return err;
    tls->load_verify_file(files.clientCAFile, ec);
    if (ec) return tlsError("client CA", files.clientCAFile, ec);
    // Tells clients which CA their certificate must come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCAFile.c_str())) {
      SSL_CTX_set_client_CA_list(tls->native_handle(), names);
    }
    tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return tls;
}

}  // namespace ndfs::routes::detail
