#include "plugin/mtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <ctime>

namespace plugin {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// The text of the oldest queued OpenSSL error (the queue is cleared).
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Call it directly after the failing OpenSSL call: it takes the oldest queued error and empties
// the queue, so a second call would say "unknown error".
common::Error Fail(const char* what) {
  return common::Errorf("%s: %s", what, OpenSSLError().c_str());
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied out before the caller frees the
  // BIO.
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(len));
}

// Validity of the certificate: from 30 seconds ago for 262980 hours.
constexpr long kBackdateSeconds = 30;
// 946,728,000 seconds, about 30 years. The end is counted from now, not from the backdated start.
constexpr long long kLifetimeSeconds = 262980LL * 3600LL;

// value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the existing
// extensions.
common::Error AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext) return Fail("x509: extension");
  if (X509_add_ext(cert, ext.get(), -1) != 1) return Fail("x509: add extension");
  return {};
}

// Chooses "h2" from the client's offer; a client that offers only other
// protocols is refused.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The offer is a run of names, each behind one length byte. For 8 "http/1.1" 2 "h2", inlen is
  // 12: the first entry moves i from 0 to 9, and there the length 2 and the bytes "h2" match.
  unsigned int i = 0;
  while (i < inlen) {
    unsigned int len = in[i];
    // An entry that claims more bytes than remain ends the scan before anything is read past the
    // buffer, and the offer is refused.
    if (i + 1 + len > inlen) break;
    if (len == 2 && memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

common::Result<GeneratedCert> generateCert() {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return Fail("ecdsa: generate key");

  X509Ptr cert(X509_new());
  if (!cert) return Fail("x509: new");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail("x509: version");

  // Serial number: uniformly random in [0, 2^128).
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return Fail("rand: serial number");
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail("x509: serial number");
  }

  // name belongs to the certificate and is edited in place, so it is not freed.
  // X509_set_issuer_name copies it, hence both entries must be added before that call.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Corvane");
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) {
    return Fail("x509: subject");
  }
  if (X509_set_issuer_name(cert.get(), name) != 1) return Fail("x509: issuer");

  const time_t now = time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + kLifetimeSeconds)) ==
          nullptr) {
    return Fail("x509: validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Fail("x509: public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The nodb call
  // before it tells the extension code that there is no configuration database to look values up
  // in.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {
           std::pair<int, const char*>{NID_key_usage,
                                       "critical,digitalSignature,keyEncipherment,keyAgreement,"
                                       "keyCertSign"},
           {NID_ext_key_usage, "clientAuth,serverAuth"},
           {NID_basic_constraints, "critical,CA:TRUE"},
           {NID_subject_alt_name, "DNS:localhost"},
       }) {
    if (auto err = AddExtension(cert.get(), &ctx, nid, value)) return err;
  }

  // Signing comes last because the signature covers the fields and extensions set above; changing
  // one afterwards would invalidate it. The call returns the signature's length, so success is any
  // positive number.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return Fail("x509: sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio) return Fail("bio: new");
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return Fail("pem: certificate");
  if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail("pem: private key");
  }
  return GeneratedCert{BioContents(cert_bio.get()), BioContents(key_bio.get())};
}

std::vector<X509Ptr> ParseCertPool(const std::string& pem) {
  std::vector<X509Ptr> certs;
  // The BIO reads pem's bytes without copying them, so pem must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates name, header and data, which are freed below whether or not
    // the block was kept. The loop stops at the first read that yields no block, and the
    // certificates gathered so far are returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given, so a copy is passed and data stays valid for
      // the length check and the free.
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // Trailing bytes after the certificate make the block invalid.
      if (cert && p == data + len) certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of input leaves a "no start line" error behind.
  ERR_clear_error();
  return certs;
}

std::string RawStdBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminating
  // NUL. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and dropping the two "=" leaves 6
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

common::Result<std::shared_ptr<TLSContext>> TLSContext::New(const TLSConfig& config) {
  ERR_clear_error();
  std::shared_ptr<TLSContext> tls(new TLSContext());
  tls->config_ = config;
  tls->ctx_ = SSL_CTX_new(TLS_server_method());
  if (tls->ctx_ == nullptr) return Fail("tls: context");
  SSL_CTX* ctx = tls->ctx_;

  // Key pair: the first certificate is the server's, any further ones its
  // chain.
  std::vector<X509Ptr> chain = ParseCertPool(config.CertPEM);
  if (chain.empty())
    return common::Error::Msg("tls: failed to find any PEM data in certificate input");
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) return Fail("tls: certificate");
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return Fail("tls: certificate chain");
  }
  BioPtr key_bio(BIO_new_mem_buf(config.KeyPEM.data(), static_cast<int>(config.KeyPEM.size())));
  PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                      : nullptr);
  if (!key) return Fail("tls: private key");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Fail("tls: private key");
  if (SSL_CTX_check_private_key(ctx) != 1)
    return Fail("tls: private key does not match public key");

  unsigned char* der = nullptr;
  int der_len = i2d_X509(chain[0].get(), &der);
  if (der_len <= 0) return Fail("tls: certificate encoding");
  tls->cert_der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);

  // Client certificates: required, and verified against the pool only. A
  // certificate of the pool is trusted as an anchor even when it is not
  // self-signed.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& cert : ParseCertPool(config.ClientCAPEM)) {
    if (X509_STORE_add_cert(store, cert.get()) != 1 ||
        SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
      // A duplicate certificate in the pool is harmless.
      ERR_clear_error();
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Fail("tls: minimum version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body in one read, and several records when they
  // are there.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  // Sessions may be resumed; resumption with client verification needs a
  // session id context.
  static const unsigned char kSessionContext[] = "tarvo-plugin";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  return tls;
}

}  // namespace plugin
