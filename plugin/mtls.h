// Automatic mutual TLS: the self-signed server certificate that the plugin
// makes for itself, the pool of client certificates that the host hands over,
// and the TLS server context built from them.
//
// generateCert and ParseCertPool are pure functions. A TLSContext is
// immutable once made and may be shared by any number of threads; each
// connection makes its own SSL object from it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "plugin/server.h"

namespace plugin {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct GeneratedCert {
  std::string CertPEM;  // one "CERTIFICATE" block
  std::string KeyPEM;   // one "EC PRIVATE KEY" block (SEC 1)
};

// A self-signed ECDSA P-521 certificate for "localhost", usable by both
// ends of a connection and as its own authority.
common::Result<GeneratedCert> generateCert();

// Every "CERTIFICATE" block without headers in pem that parses; blocks of
// other types and unparsable certificates are skipped.
std::vector<X509Ptr> ParseCertPool(const std::string& pem);

// "Standard" base64 of bytes, without padding characters.
std::string RawStdBase64(const std::string& bytes);

// The TLS server side of a connection: the server key pair, client
// certificates required and verified against the pool, TLS 1.2 at least,
// ALPN "h2".
class TLSContext {
 public:
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // Loads the key pair and the client pool of config. Fails when the key
  // pair does not load; an empty pool is accepted (every client is then
  // refused).
  static common::Result<std::shared_ptr<TLSContext>> New(const TLSConfig& config);

  SSL_CTX* ctx() const { return ctx_; }
  // DER of the first certificate of the key pair.
  const std::string& CertDER() const { return cert_der_; }
  // The configuration it was made from.
  const TLSConfig& config() const { return config_; }

 private:
  TLSContext() = default;
  SSL_CTX* ctx_ = nullptr;
  TLSConfig config_;
  std::string cert_der_;
};

using TLSContextPtr = std::shared_ptr<TLSContext>;

}  // namespace plugin
