// PluginBase, the plugin-set entry "base": serves the base plugin service
// over a BasePlugin object.
//
// The entry is made before serving starts and lives until the process ends.
// It owns the service objects it registers, so they stay valid as long as
// any gRPC server built with them. GRPCServer may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "plugin/plugin.h"
#include "plugins/base/base.h"

namespace base {

class basePluginServer;

class PluginBase : public plugin::NetRPCUnsupportedPlugin {
 public:
  explicit PluginBase(std::shared_ptr<BasePlugin> impl);
  ~PluginBase() override;

  bool IsGRPCPlugin() const override { return true; }
  // Registers a new base plugin service over Impl on *server. Never fails.
  common::Error GRPCServer(plugin::GRPCBroker* broker, grpc::ServerBuilder* server) override;

  // The plugin object viewed as a BasePlugin.
  const std::shared_ptr<BasePlugin> Impl;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<basePluginServer>> services_;  // guarded by mu_
};

}  // namespace base
