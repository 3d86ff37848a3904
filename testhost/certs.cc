/*
 * Creates and decodes X.509 certificates with OpenSSL. GenerateClientCertificate fills in a
 * certificate field by field, signs it last and returns it with its key as PEM text, while
 * DerToPem and InspectCertificate start from DER bytes. Key, certificate, BIO and serial objects
 * sit in unique_ptr types, so the early error returns free them. OpenSSL failures become a
 * common::Error through SslError, which also empties the calling thread's error queue.
 */
#include "testhost/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace testhost {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The OpenSSL error queue's latest entry, prefixed with what was being done.
common::Error SslError(const char* what) {
  // ERR_get_error removes the oldest queued entry, usually the root cause; clearing the rest keeps
  // them out of a later, unrelated error. With an empty queue the code is 0 and buf keeps "unknown
  // error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  return common::Errorf("%s: %s", what, buf);
}

// The data pointer refers to memory the BIO owns, so the bytes are copied out before the BIO is
// freed.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

// The certificate is passed as both issuer and subject because it signs itself. The "hash" subject
// key identifier is computed from the subject's public key, so that key must be set first.
// X509_add_ext stores a copy, hence the free on success and failure alike.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// A missing or unreadable time gives 0, the same value as the epoch itself. timegm reads the
// fields as UTC, where mktime would apply the local time zone.
time_t AsnTimeToUnix(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

// Takes only the first entry of the given kind; a missing or unconvertible one gives an empty
// string. ASN1_STRING_to_UTF8 allocates the buffer, so it is released with OPENSSL_free.
std::string NameEntry(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

common::Result<ClientCertificate> GenerateClientCertificate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generating the client key");

  X509Ptr cert(X509_new());
  if (!cert) return SslError("allocating the client certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) {
    return SslError("drawing the serial number");
  }
  // BN_bin2bn reads the 16 bytes as an unsigned number, so the serial is never negative, even when
  // the top bit is set. The conversion then writes straight into the certificate's own serial
  // field.
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SslError("setting the serial number");
  }

  // Valid from a little in the past, so that a plugin whose clock lags a
  // moment still accepts it, for one day: a host makes a new one per launch.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);

  // This pointer belongs to the certificate and must not be freed. The issuer is a copy of the
  // name, so it is set only after both entries have been added.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Tarvo test host"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return SslError("naming the client certificate");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SslError("setting the public key");

  // Self-signed and a CA, so the plugin can trust it as its own root.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return SslError("adding certificate extensions");
  }
  // The signature covers the fields set above, so a change made after this point would invalidate
  // it. X509_sign returns the signature's length, or 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return SslError("signing the client certificate");
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key is written unencrypted.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return SslError("writing the client certificate");
  }
  return ClientCertificate{BioContents(cert_bio.get()), BioContents(key_bio.get())};
}

common::Result<std::string> DerToPem(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return SslError("parsing the DER certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return SslError("writing the PEM certificate");
  }
  return BioContents(bio.get());
}

common::Result<CertificateInfo> InspectCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return SslError("parsing the DER certificate");
  // d2i_X509 moves p past what it parsed. For a 600-byte certificate in a 601-byte input, p stops
  // at 600 and the input is rejected.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return common::Error::Msg("trailing bytes after the DER certificate");
  }

  CertificateInfo info;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  info.subject_common_name = NameEntry(subject, NID_commonName);
  info.subject_organization = NameEntry(subject, NID_organizationName);

  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type == GEN_DNS) {
        const ASN1_IA5STRING* s = gn->d.dNSName;
        info.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<size_t>(ASN1_STRING_length(s)));
      }
    }
    GENERAL_NAMES_free(sans);
  }

  // Borrowed from the certificate, so it is not freed. If the key cannot be decoded, key_type
  // stays empty and self_signed stays false.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub != nullptr) {
    if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
      info.key_type = "EC";
      char curve[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof(curve), &len) == 1) {
        info.key_curve = std::string(curve, len);
      }
    } else {
      // Other keys are reported by OpenSSL's short name, for example "rsaEncryption" for RSA.
      info.key_type = OBJ_nid2sn(EVP_PKEY_get_base_id(pub));
    }
  }

  info.not_before = AsnTimeToUnix(X509_get0_notBefore(cert.get()));
  info.not_after = AsnTimeToUnix(X509_get0_notAfter(cert.get()));
  // X509_check_ca also computes the cached extension flags read below.
  info.is_ca =
      X509_check_ca(cert.get()) == 1 && (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
  // Without a key usage extension OpenSSL returns UINT32_MAX, so an absent extension reads as
  // having each bit set.
  info.key_usage = X509_get_key_usage(cert.get());
  info.self_signed = X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject) == 0 &&
                     pub != nullptr && X509_verify(cert.get(), pub) == 1;
  ERR_clear_error();

  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  if (eku != nullptr) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      // A purpose OpenSSL does not know maps to NID_undef and is listed as "UNDEF".
      info.extended_key_usage.push_back(OBJ_nid2sn(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))));
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  return info;
}

}  // namespace testhost
