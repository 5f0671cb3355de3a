// The TLS module (ndfs-tls.so): OpenSSL through asio, loaded by the agent only when it
// serves TLS or checks an access token. Built from the same sources as the binary and
// resolved against it, so a connection here is the engine's own connection on a TLS
// stream.
#include "routes/tls_module.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "routes/connection.h"

namespace ndfs::routes::detail {
namespace {

namespace ssl = boost::asio::ssl;

using TlsConnection = Connection<ssl::stream<tcp::socket>>;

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

class Serving final : public TlsServing {
 public:
  explicit Serving(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)) {}

  std::shared_ptr<ConnectionBase> Accept(tcp::socket socket, ServeContext& context) override {
    return std::make_shared<TlsConnection>(ssl::stream<tcp::socket>(std::move(socket), *tls_),
                                           context);
  }

 private:
  std::unique_ptr<ssl::context> tls_;
};

class Module final : public TlsModule {
 public:
  ndfs::Result<std::unique_ptr<TlsServing>> Serve(const TlsFiles& files) const override {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    if (auto err = readableFile("certificate", files.certFile)) return err;
    tls->use_certificate_chain_file(files.certFile, ec);
    if (ec) return tlsError("certificate", files.certFile, ec);
    if (auto err = readableFile("private key", files.keyFile)) return err;
    tls->use_private_key_file(files.keyFile, ssl::context::pem, ec);
    if (ec) return tlsError("private key", files.keyFile, ec);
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
    return std::unique_ptr<TlsServing>(std::make_unique<Serving>(std::move(tls)));
  }

  std::optional<std::array<unsigned char, 32>> Sha256(std::string_view text) const override {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
      return std::nullopt;
    }
    return digest;
  }
};

}  // namespace
}  // namespace ndfs::routes::detail

extern "C" const ndfs::routes::detail::TlsModule* ndfs_tls_module(const char* version) {
  static const ndfs::routes::detail::Module module;
  if (version == nullptr || std::strcmp(version, NDFS_MODULE_VERSION) != 0) return nullptr;
  return &module;
}
