// PluginDriver: the "driver" entry of the driver plugin's plugin set.
//
// It holds the driver and the root logger, refuses the legacy RPC transport,
// and on GRPCServer creates the driver service object and registers it on
// the server being built. The entry owns every service object it registers,
// so it must outlive the gRPC servers built with it. GRPCServer may be
// called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "logging/logger.h"
#include "plugin/plugin.h"
#include "plugins/drivers/driver.h"

namespace drivers {

class driverPluginServer;

class PluginDriver : public plugin::NetRPCUnsupportedPlugin {
 public:
  PluginDriver(std::shared_ptr<DriverPlugin> impl, logging::LoggerPtr logger);
  ~PluginDriver() override;

  bool IsGRPCPlugin() const override { return true; }
  common::Error GRPCServer(plugin::GRPCBroker* broker, grpc::ServerBuilder* server) override;

  const std::shared_ptr<DriverPlugin>& impl() const { return impl_; }
  const logging::LoggerPtr& logger() const { return logger_; }

 private:
  const std::shared_ptr<DriverPlugin> impl_;
  const logging::LoggerPtr logger_;
  std::mutex mu_;
  // One per server built; a builder keeps only a pointer to its service.
  std::vector<std::unique_ptr<driverPluginServer>> servers_;
};

}  // namespace drivers
