// The host's reading of the plugin's handshake line.
//
// A plugin announces itself with one line on its standard output:
// "core|app|network|address|protocol|cert\n". ParseHandshake checks its
// syntax and decodes the server certificate; it keeps no state and may be
// called from any thread. The returned record is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace testhost {

// The plugin-serving layer's core protocol version that this host speaks.
inline constexpr int kCoreProtocolVersion = 1;

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;   // "unix" or "tcp"
  std::string address;   // socket path for "unix"
  std::string protocol;  // "grpc" or "netrpc"
  // The sixth field as sent (base64 without padding) and decoded to DER.
  // Both are empty when the plugin runs without automatic mutual TLS.
  std::string server_cert_base64;
  std::string server_cert_der;

  bool tls() const { return !server_cert_der.empty(); }
};

// Parses one handshake line; a single trailing "\n" is accepted. Fails on a
// wrong field count, a non-numeric or unsupported core version, a
// non-numeric application version, an unknown protocol or a certificate
// that is not unpadded standard base64.
common::Result<Handshake> ParseHandshake(std::string_view line);

// Standard base64 (RFC 4648 alphabet) without "=" padding, as the plugin
// writes its certificate. Rejects padding, foreign characters and a length
// that leaves a single dangling character.
common::Result<std::string> DecodeBase64Unpadded(std::string_view text);

}  // namespace testhost
