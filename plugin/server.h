// plugin::Serve: the plugin side of the handshake with the host.
//
// Serve checks the cookie, negotiates the protocol, opens the unix socket
// (with automatic mutual TLS when the host asks), builds the gRPC server,
// writes the handshake line and blocks until the server has stopped. It is
// called once, from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logging/logger.h"
#include "plugin/plugin.h"

namespace plugin {

struct HandshakeConfig {
  unsigned ProtocolVersion = 0;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

// A TLS server configuration: PEM key pair, client CA PEM, and the rules of
// automatic mutual TLS (client certificate required and verified, TLS 1.2 at
// least).
struct TLSConfig {
  std::string CertPEM;
  std::string KeyPEM;
  std::string ClientCAPEM;
};

struct ServeConfig {
  HandshakeConfig Handshake;
  std::function<common::Result<std::shared_ptr<TLSConfig>>()> TLSProvider;  // unset here
  PluginSet Plugins;
  std::map<int, PluginSet> VersionedPlugins;  // unset here
  // Makes the gRPC server builder; DefaultGRPCServer adds no options.
  std::function<std::unique_ptr<grpc::ServerBuilder>()> GRPCServer;
  logging::LoggerPtr Logger;
};

std::unique_ptr<grpc::ServerBuilder> DefaultGRPCServer();

// Returns when serving has ended; exits the process on the failures that the
// handshake rules say end it.
void Serve(ServeConfig config);

// The outcome of the protocol negotiation.
struct Negotiated {
  int Version = 0;
  std::string Protocol;  // "grpc" or "netrpc"
  PluginSet Plugins;
};

// Negotiates with the host's "PLUGIN_PROTOCOL_VERSIONS" list (hostVersions;
// empty when unset): the highest version that both sides have, else the
// plugin's lowest. Fills config.VersionedPlugins from config.Plugins. Each
// unparsable piece of the list is handed to report as "server sent invalid
// plugin version %q" (Serve writes it to standard error as is).
Negotiated protocolVersion(ServeConfig& config, std::string_view hostVersions,
                           const std::function<void(std::string_view)>& report);

}  // namespace plugin
