// Certificates for automatic mutual TLS between host and plugin.
//
// The host makes its own client certificate (a self-signed P-256 key pair)
// and hands its PEM form to the plugin in PLUGIN_CLIENT_CERT; the plugin
// answers with its self-signed server certificate in the handshake line.
// All functions are stateless and thread-safe; results are plain values.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/error.h"

namespace testhost {

struct ClientCertificate {
  std::string cert_pem;  // "CERTIFICATE" block
  std::string key_pem;   // "PRIVATE KEY" block (PKCS #8)
};

// A fresh self-signed certificate for "localhost" with an ECDSA P-256 key,
// usable both as the host's TLS client identity and as its own trust root.
common::Result<ClientCertificate> GenerateClientCertificate();

// DER certificate bytes to one PEM "CERTIFICATE" block.
common::Result<std::string> DerToPem(const std::string& der);

// What a test or an operator wants to know about a certificate.
struct CertificateInfo {
  std::string subject_common_name;
  std::string subject_organization;
  std::vector<std::string> dns_names;
  std::string key_type;   // "EC" for elliptic-curve keys
  std::string key_curve;  // short curve name, e.g. "secp521r1"
  time_t not_before = 0;
  time_t not_after = 0;
  bool is_ca = false;
  bool self_signed = false;  // issuer equals subject and the signature verifies with its own key
  uint32_t key_usage = 0;    // OpenSSL KU_* bits (X509_get_key_usage)
  std::vector<std::string> extended_key_usage;  // short names in certificate order
};

// Decodes a DER certificate.
common::Result<CertificateInfo> InspectCertificate(const std::string& der);

}  // namespace testhost
