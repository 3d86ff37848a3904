/*
 * Builds one basePluginServer per GRPCServer call, registers it with the builder, and keeps it in
 * a list guarded by mu_.
 */
#include "plugins/base/plugin.h"

#include <utility>

#include "plugins/base/server.h"

namespace base {

PluginBase::PluginBase(std::shared_ptr<BasePlugin> impl) : Impl(std::move(impl)) {}

PluginBase::~PluginBase() = default;

common::Error PluginBase::GRPCServer(plugin::GRPCBroker* broker, grpc::ServerBuilder* server) {
  auto service = std::make_unique<basePluginServer>(broker, Impl);
  // RegisterService keeps the raw pointer; moving the unique_ptr later leaves its address
  // unchanged.
  server->RegisterService(service.get());
  std::lock_guard<std::mutex> lock(mu_);
  services_.push_back(std::move(service));
  return common::Error();
}

}  // namespace base
