// Plugin-set entries: what a plugin offers to be served.
//
// A PluginSet maps a plugin name ("base", "driver") to its entry. Every
// entry offers the legacy RPC pair (refused here) and, when gRPC-capable,
// registers its service on the gRPC server being built. Entries are created
// before serving starts and live until the process ends; the service objects
// they register are owned by the entry.
#pragma once

#include <grpcpp/server_builder.h>

#include <map>
#include <memory>
#include <string>

#include "common/error.h"

namespace plugin {

class GRPCBroker;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The legacy RPC pair. Entries that do not speak it answer
  // "net/rpc plugin protocol not supported".
  virtual common::Error Server(GRPCBroker* broker) = 0;
  virtual common::Error Client(GRPCBroker* broker) = 0;

  // True when the entry offers GRPCServer.
  virtual bool IsGRPCPlugin() const = 0;
  // Registers the entry's service on the server being built.
  virtual common::Error GRPCServer(GRPCBroker* broker, grpc::ServerBuilder* server) = 0;
};

// Mixin for entries without the legacy RPC transport.
class NetRPCUnsupportedPlugin : public Plugin {
 public:
  common::Error Server(GRPCBroker*) override { return Unsupported(); }
  common::Error Client(GRPCBroker*) override { return Unsupported(); }

 private:
  static common::Error Unsupported() {
    return common::Error::Msg("net/rpc plugin protocol not supported");
  }
};

using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

}  // namespace plugin
