/*
 * Creates a fresh driver service for each server being built and stores it once registration has
 * succeeded.
 */
#include "plugins/drivers/plugin.h"

#include <utility>

#include "plugins/drivers/server.h"

namespace drivers {

PluginDriver::PluginDriver(std::shared_ptr<DriverPlugin> impl, logging::LoggerPtr logger)
    : impl_(std::move(impl)), logger_(std::move(logger)) {}

PluginDriver::~PluginDriver() = default;

common::Error PluginDriver::GRPCServer(plugin::GRPCBroker* broker, grpc::ServerBuilder* server) {
  if (!impl_) return common::Error::Msg("driver plugin entry has no driver");
  auto service = std::make_unique<driverPluginServer>(broker, impl_, logger_);
  // On failure the service is destroyed on return and servers_ stays unchanged; the lock is taken
  // only afterwards.
  if (common::Error err = service->Register(server)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  servers_.push_back(std::move(service));
  return common::Error();
}

}  // namespace drivers
